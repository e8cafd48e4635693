// The page's side of the test harness: JSON messages with a "type" to and from the test over a
// WebSocket on 127.0.0.1 (its port in the page's "ws" query parameter). Anything that goes
// wrong on the page is reported as {"type": "error", "message": ...}.
const harness = (() => {
  const port = new URLSearchParams(location.search).get("ws");
  const socket = new WebSocket("ws://127.0.0.1:" + port + "/");
  const handlers = [];
  const waiting = [];
  socket.onopen = () => waiting.splice(0).forEach((text) => socket.send(text));
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    for (const handler of handlers) {
      Promise.resolve()
        .then(() => handler(message))
        .catch((e) => fail(e));
    }
  };
  function send(message) {
    const text = JSON.stringify(message);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else waiting.push(text);
  }
  function fail(e) {
    send({ type: "error", message: String((e && e.stack) || e) });
  }
  window.addEventListener("error", (e) => fail(e.message));
  window.addEventListener("unhandledrejection", (e) => fail(e.reason));
  send({ type: "hello", userAgent: navigator.userAgent });
  return { send, fail, onMessage: (handler) => handlers.push(handler) };
})();
