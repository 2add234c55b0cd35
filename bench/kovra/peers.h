// The benchmark's comparison peers, each one server process that lives for
// the whole run and answers what its client in the benchmark process asks:
//   raw     a socket pair; the server reads each request and writes the
//           reply frames the library would write, one write each
//   sd-bus  peer-to-peer D-Bus over a socket pair: an sd-event server with
//           the method Execute(ssst) -> ay, called by a blocking sd-bus
//           client
//   Ecore   the floor of the library's own loop: a socket pair whose two
//           ends are each served by an Ecore fd handler on the main loop of
//           its process (the server a forked child after
//           ecore_fork_reset()), exchanging the raw side's frame sizes
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <vector>

// One kind of exchange the raw server knows: the request's size and the
// sizes of the reply frames.
struct RawExchange {
    size_t requestBytes;
    std::vector<size_t> replyFrames;
};

struct RawPeer {
    pid_t pid = -1;
    int fd = -1;       // requests and replies
    int control = -1;  // which exchange, how many times
};

// Starts the raw server for these exchanges; exits the program on failure.
RawPeer startRawPeer(const std::vector<RawExchange>& exchanges);
// Runs `iterations` exchanges of kind `which`; false when the peer failed.
bool rawExchanges(const RawPeer& peer, const std::vector<RawExchange>& exchanges, size_t which,
                  int iterations);
void stopRawPeer(RawPeer* peer);

struct EcorePeer {
    pid_t pid = -1;
    int fd = -1;
    struct _Ecore_Fd_Handler* handler = nullptr;  // the client's, on this process's loop
};

// Starts the Ecore echo server for these exchanges; ecore_init() must have
// been called. Exits the program on failure.
EcorePeer startEcorePeer(const std::vector<RawExchange>& exchanges);
// Runs `iterations` exchanges of kind `which`, turning this process's main
// loop until each reply is in; false when the peer failed.
bool ecoreExchanges(EcorePeer* peer, const std::vector<RawExchange>& exchanges, size_t which,
                    int iterations);
void stopEcorePeer(EcorePeer* peer);

struct SdBusPeer {
    pid_t pid = -1;
    struct sd_bus* bus = nullptr;  // the client's end
};

// Starts the sd-bus server and connects the client; exits on failure.
SdBusPeer startSdBusPeer();
// Calls Execute("echo", "bench", "<resultBytes>", id) `iterations` times;
// each reply carries resultBytes bytes. False when a call failed.
bool sdBusExchanges(const SdBusPeer& peer, size_t resultBytes, int iterations);
void stopSdBusPeer(SdBusPeer* peer);
