#pragma once

// The TCP-over-KCP tunnel: a TCP listener on 127.0.0.1 whose connection is carried as one KCP
// conversation over UDP to a KCP server. It runs on the thread that calls xkcp_client_start.

#include <cstdint>
#include <functional>

#include "source/xkcp_util.h"

// Results of xkcp_client_start when the tunnel could not start.
constexpr int32_t XKCP_ERR_SOCKET = -1;
constexpr int32_t XKCP_ERR_NONBLOCK = -2;
constexpr int32_t XKCP_ERR_HOST = -3;
constexpr int32_t XKCP_ERR_LOOP = -4;
constexpr int32_t XKCP_ERR_LISTENER = -5;
constexpr int32_t XKCP_ERR_RUNNING = -6;

// Called on the tunnel's thread once start-up has ended: 0 when the local listener is bound
// and the loop is about to run, else the negative start result.
using xkcp_ready_callback = std::function<void(int32_t result)>;

// Runs the tunnel until its TCP connection ends or xkcp_client_stop is called; returns 0, or a
// negative result when it could not start. Blocks the calling thread in between.
int32_t xkcp_client_start(const char* remote_host, int32_t remote_port, int32_t local_port,
                          xkcp_error_callback error_cb);
// The same, telling `ready` when the listener is bound, so that a client connects to the
// local port only once it is this tunnel's.
int32_t xkcp_client_start(const char* remote_host, int32_t remote_port, int32_t local_port,
                          xkcp_error_callback error_cb, xkcp_ready_callback ready);

// Ends a running tunnel, or one that is still starting; does nothing when none is. Callable
// from any thread.
void xkcp_client_stop();

// The id of the run under way (unique in the process), 0 when none. Read from the ready
// callback, it names that run.
uint64_t xkcp_client_run_id();
// Ends run `run_id` if it is still under way and no TCP connection is open on it: a client
// that closes its socket before it has reached the listener leaves nothing that would end the
// tunnel, while a connection that was accepted ends it when it closes, after its last bytes
// have been carried. Callable from any thread.
void xkcp_client_stop_unconnected(uint64_t run_id);
