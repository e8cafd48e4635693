// Feeds arbitrary bytes as datagrams from the peer to one control block that has messages in
// flight, then lets it flush, send and receive, checking what it hands out stays well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/ikcp.h"

namespace {

// Every datagram the block hands out fits the mtu.
int checkOutput(const char*, int len, ikcpcb* kcp, void*) {
  if (len <= 0 || static_cast<uint32_t>(len) > kcp->mtu) std::abort();
  return len;
}

void receiveAll(ikcpcb* kcp) {
  std::vector<char> buffer;
  for (;;) {
    const int size = ikcp_peeksize(kcp);
    if (size < 0) return;
    buffer.resize(static_cast<size_t>(size) + 1);
    const int got = ikcp_recv(kcp, buffer.data(), static_cast<int>(buffer.size()));
    if (got < 0) return;
    if (got != size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* datagram = reinterpret_cast<const char*>(data);
  const uint32_t conv = size >= 4 ? ikcp_getconv(datagram) : 0;
  IkcpPtr kcp(ikcp_create(conv, nullptr));
  if (!kcp) return 0;
  kcp->output = checkOutput;
  // The tunnel's settings.
  ikcp_wndsize(kcp.get(), 2048, 2048);
  ikcp_nodelay(kcp.get(), 1, 20, 8, 0);

  uint32_t now = 1000;
  ikcp_update(kcp.get(), now);
  const std::string large(3000, 'm');
  ikcp_send(kcp.get(), "first", 5);
  ikcp_send(kcp.get(), large.data(), static_cast<int>(large.size()));
  ikcp_update(kcp.get(), now += 20);

  // Twice: a repeated datagram must be as harmless as the first.
  for (int round = 0; round < 2; ++round) {
    ikcp_input(kcp.get(), datagram, static_cast<long>(size));
    receiveAll(kcp.get());
    ikcp_update(kcp.get(), now += 20);
  }
  ikcp_send(kcp.get(), "after", 5);
  for (int i = 0; i < 4; ++i) ikcp_update(kcp.get(), now += 500);
  receiveAll(kcp.get());
  return 0;
}
