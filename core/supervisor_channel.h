#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/thread_annotations.h"
#include "ipc/ipc_packets.h"

namespace dvr {

class CoreIo;

// Bytes received from the supervisor and not yet consumed; a packet always
// starts at the first byte.
struct IpcReceiveBuffer {
  uint8_t bytes[kIpcBufferSize];
  uint32_t count = 0;
};

// The core's end of the ipc pipe to the supervisor: the socket, the bytes
// received and not yet framed, the plugins' hand-overs and the send queue.
// The socket, the receive buffer and the send queue belong to the thread
// that drives the core's I/O service (asserted); SendToSupervisor,
// Accepting and StopIpcHandOvers are safe from any thread. What a packet
// asks of the rest of the core goes through the operations it is built
// with.
class SupervisorChannel {
 public:
  // What the channel needs from the core. Each is called on the I/O
  // thread, except freePluginData, which a refused hand-over calls on the
  // thread that handed it over.
  struct CoreOperations {
    // The identity packet's fields, at least one.
    std::function<void(const std::vector<std::string>& fields)> noteIdentity;
    std::function<void()> requestStop;
    // The stop after the loss of the pipe.
    std::function<void()> requestDelayedStop;
    // Any other packet, lent in place until the call returns.
    std::function<void(const uint8_t* packet, uint32_t length)> deliverPacket;
    std::function<void(void* data, uint32_t provider)> freePluginData;
  };
  // A buffer (from malloc) handed over by plugin `provider`.
  struct IpcHandOver {
    void* data;
    uint32_t length;
    uint32_t provider;
  };
  struct Figures {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
  };

  SupervisorChannel(CoreIo& io, boost::asio::io_context& service,
                    CoreOperations core);
  SupervisorChannel(const SupervisorChannel&) = delete;
  SupervisorChannel& operator=(const SupervisorChannel&) = delete;

  // Takes over the inherited descriptor and from then on accepts
  // hand-overs; false, with nothing taken, when it is no descriptor the
  // reactor can watch. Before the I/O thread starts.
  bool Adopt(int descriptor);
  // Whether a hand-over can still be sent: from the adoption until the
  // pipe is lost or StopIpcHandOvers. Any thread.
  bool Accepting() EXCLUDES(ipcHandOverMutex);
  // From here on a hand-over is refused and freed at once. Any thread.
  void StopIpcHandOvers() EXCLUDES(ipcHandOverMutex);

  // Keeps one receive pending while the pipe is open; each whole packet is
  // handled in order.
  void StartIpcReceive();
  void HandleIpcPacket(const uint8_t* packet, uint32_t length);

  // Takes over `data` of plugin `provider` for the supervisor. EVR_REFUSED,
  // with the buffer freed, when the channel does not accept hand-overs.
  // Any thread.
  int32_t SendToSupervisor(void* data, uint32_t length, uint32_t provider)
      EXCLUDES(ipcHandOverMutex);
  // Writes the send queue's front entry, if the queue is not empty.
  void StartIpcSend();
  // Frees every hand-over never sent. Once the I/O service is stopped, or
  // at its destruction.
  void ReleaseUnsentIpcData() EXCLUDES(ipcHandOverMutex);

  // Bytes that went each way. Any thread.
  Figures Counts() const;
  // What the receive buffer holds; the I/O thread.
  const IpcReceiveBuffer& ReceiveBuffer() const;
  // The socket's descriptor, -1 once it is closed; the I/O thread.
  int Descriptor();

 private:
  void OnIpcReceive(const boost::system::error_code& error, std::size_t bytes);
  void LoseIpcPipe();
  void QueueIpcHandOvers() EXCLUDES(ipcHandOverMutex);
  void SendIpcChunk(std::size_t offset);

  CoreIo& io;
  const CoreOperations core;
  boost::asio::io_context& service;
  // The I/O thread only.
  boost::asio::generic::seq_packet_protocol::socket ipcSocket;
  // The I/O thread only, and the shutdown once that thread is joined.
  std::deque<IpcHandOver> ipcSendQueue;
  // Hand-overs not yet moved into ipcSendQueue by the I/O thread. A buffer
  // is the core's from its hand-over on, so the shutdown frees those that
  // a stopped I/O service never got to.
  Mutex ipcHandOverMutex;
  std::deque<IpcHandOver> ipcHandOvers GUARDED_BY(ipcHandOverMutex);
  // Plugin threads read it, never the socket itself.
  bool ipcAccepting GUARDED_BY(ipcHandOverMutex) = false;
  // The I/O thread only, like the socket.
  IpcReceiveBuffer ipcReceiveBuffer;
  boost::asio::socket_base::message_flags ipcReceiveFlags = 0;
  std::atomic<uint64_t> ipcBytesSent{0};
  std::atomic<uint64_t> ipcBytesReceived{0};
};

}  // namespace dvr
