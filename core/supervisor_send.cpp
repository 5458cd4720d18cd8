// Data that plugins hand to the supervisor, written to the ipc pipe in
// the order it arrived.
#include <algorithm>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "core/dvrcore.h"

namespace {

constexpr std::size_t kMaxSend = 65536;

}  // namespace

int32_t dvrcore::SendToSupervisor(void* data, uint32_t length) {
  if (!ipcOpen) {
    std::free(data);
    return EVR_REFUSED;
  }
  boost::asio::post(ioService, [this, data, length] {
    ipcSendQueue.emplace_back(data, length);
    if (ipcSendQueue.size() == 1) StartIpcSend();
  });
  return EVR_ACCEPTED;
}

void dvrcore::StartIpcSend() {
  if (ipcSendQueue.empty() || !ipcSocket.is_open()) return;
  SendIpcChunk(0);
}

// Writes the front entry from `offset` on, at most 64 KiB per send.
void dvrcore::SendIpcChunk(std::size_t offset) {
  const auto [data, length] = ipcSendQueue.front();
  const std::size_t chunk = std::min<std::size_t>(length - offset, kMaxSend);
  ipcSocket.async_send(
      boost::asio::buffer(static_cast<char*>(data) + offset, chunk), 0,
      [this, offset, chunk](const boost::system::error_code& error,
                            std::size_t sent) {
        const std::size_t done = offset + sent;
        if (!error && sent == chunk && done < ipcSendQueue.front().second) {
          SendIpcChunk(done);
          return;
        }
        std::free(ipcSendQueue.front().first);
        ipcSendQueue.pop_front();
        // After a failed write the rest stays queued until the shutdown
        // releases it.
        if (!error) StartIpcSend();
      });
}
