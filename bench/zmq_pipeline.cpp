/*
 * Carries events over ZeroMQ inproc sockets to one consumer thread. Raise packs a record and its
 * data into a message on the producer's own socket; Consume unpacks it and calls the writers in
 * turn. The destructor runs Stop, which ends the thread with an empty message, and then Close,
 * which also copes with a thread that is still running.
 */
#include "bench/zmq_pipeline.h"

#include <zmq.h>

#include <cstdio>
#include <cstring>

#include "bench/delivery_count.h"

namespace dvr::bench {
namespace {

constexpr char kEndpoint[] = "inproc://dvr-bench-events";

void* PushSocket(void* context) {
  void* socket = zmq_socket(context, ZMQ_PUSH);
  const int unbounded = 0;
  // Zero means no limit. Set before the connect, because the option applies to later connections
  // only.
  zmq_setsockopt(socket, ZMQ_SNDHWM, &unbounded, sizeof unbounded);
  // Whatever is still unsent at the end is dropped, so closing never waits.
  const int noLinger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &noLinger, sizeof noLinger);
  zmq_connect(socket, kEndpoint);
  return socket;
}

}  // namespace

ZmqPipeline::ZmqPipeline(const EventShape& shape) {
  for (int i = 0; i < shape.subscribers; ++i) {
    writers.push_back(SubscriberWrite(i, shape));
  }
  context = zmq_ctx_new();
  pull = zmq_socket(context, ZMQ_PULL);
  const int unbounded = 0;
  zmq_setsockopt(pull, ZMQ_RCVHWM, &unbounded, sizeof unbounded);
  // Bound before any push connects: inproc wants the binder first.
  if (zmq_bind(pull, kEndpoint) != 0) {
    std::fprintf(stderr, "zmq_bind %s: %s\n", kEndpoint,
                 zmq_strerror(zmq_errno()));
  }
  control = PushSocket(context);
  for (int i = 0; i < shape.producers; ++i)
    pushes.push_back(PushSocket(context));
  // Started last, because Consume reads the writers and the pull socket without a lock.
  consumer = std::thread([this] { Consume(); });
}

ZmqPipeline::~ZmqPipeline() {
  Stop();
  Close();
}

bool ZmqPipeline::Raise(int producer, _EventParmsIn* event) {
  // Null data counts as no bytes, whatever the length field says.
  const std::size_t length =
      event->data != nullptr ? static_cast<std::size_t>(event->length) : 0;
  zmq_msg_t message;
  if (zmq_msg_init_size(&message, sizeof(_EventParmsIn) + length) != 0) {
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(zmq_msg_data(&message));
  // This also copies the caller's data pointer, which Consume replaces with one into the message.
  std::memcpy(bytes, event, sizeof(_EventParmsIn));
  if (length != 0)
    std::memcpy(bytes + sizeof(_EventParmsIn), event->data, length);
  void* push = pushes[static_cast<std::size_t>(producer)];
  if (zmq_msg_send(&message, push, 0) < 0) {
    // A successful send hands the message to the library; after a failure it is still ours to
    // release.
    zmq_msg_close(&message);
    return false;
  }
  return true;
}

bool ZmqPipeline::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!consumer.joinable()) return true;
  // An empty message ends the consumer: every event carries its record.
  const bool sent = zmq_send(control, nullptr, 0, 0) == 0;
  // Without the end message the consumer might never return, and a join would hang.
  if (sent) consumer.join();
  return sent;
}

void ZmqPipeline::Consume() {
  for (;;) {
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, pull, 0) < 0 || zmq_msg_size(&message) == 0) {
      zmq_msg_close(&message);
      return;
    }
    auto* bytes = static_cast<unsigned char*>(zmq_msg_data(&message));
    _EventParmsIn record;
    std::memcpy(&record, bytes, sizeof record);
    const std::size_t length = zmq_msg_size(&message) - sizeof record;
    // Valid only until the message is closed below, so a writer must not keep the pointer.
    record.data = length != 0 ? bytes + sizeof record : nullptr;
    for (const PluginEntryPoint write : writers) {
      _WriteParmsOut out{};
      write(&record, &out);
    }
    zmq_msg_close(&message);
  }
}

void ZmqPipeline::Close() {
  // A consumer that could not be ended still blocks in its receive: the
  // context's termination below ends it with an error.
  for (void* push : pushes) zmq_close(push);
  zmq_close(control);
  if (consumer.joinable()) {
    // Makes the blocked receive fail, so the join can finish.
    zmq_ctx_shutdown(context);
    consumer.join();
  }
  // Closed only after the join, as two threads must not use one socket at once. The termination
  // comes last because it waits for all sockets to be closed.
  zmq_close(pull);
  zmq_ctx_term(context);
}

}  // namespace dvr::bench
