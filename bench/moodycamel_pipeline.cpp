#include "bench/moodycamel_pipeline.h"

#include <cstdlib>
#include <cstring>

#include "bench/delivery_count.h"

namespace dvr::bench {
namespace {

// Records taken off the queue in one go.
constexpr std::size_t kBulk = 64;

}  // namespace

MoodycamelPipeline::MoodycamelPipeline(const EventShape& shape) {
  for (int i = 0; i < shape.subscribers; ++i) {
    writers.push_back(SubscriberWrite(i, shape));
  }
  for (int i = 0; i < shape.producers; ++i) {
    tokens.push_back(std::make_unique<moodycamel::ProducerToken>(queue));
  }
  consumer = std::thread([this] { Consume(); });
}

MoodycamelPipeline::~MoodycamelPipeline() { Stop(); }

bool MoodycamelPipeline::Raise(int producer, _EventParmsIn* event) {
  _EventParmsIn record;
  if (!CopyForQueue(*event, record)) return false;
  if (!queue.enqueue(*tokens[static_cast<std::size_t>(producer)], record)) {
    std::free(record.data);
    return false;
  }
  return true;
}

bool MoodycamelPipeline::Stop() {
  if (!consumer.joinable()) return true;
  // A record of size 0 ends the consumer; every event has its size set.
  // Sent once every event is delivered, so it is the last one taken.
  _EventParmsIn end{};
  queue.enqueue(end);
  consumer.join();
  return true;
}

void MoodycamelPipeline::Consume() {
  moodycamel::ConsumerToken token(queue);
  _EventParmsIn records[kBulk];
  for (;;) {
    const std::size_t taken = queue.wait_dequeue_bulk(token, records, kBulk);
    for (std::size_t i = 0; i < taken; ++i) {
      _EventParmsIn& record = records[i];
      if (record.size == 0) return;
      for (const PluginEntryPoint write : writers) {
        _WriteParmsOut out{};
        write(&record, &out);
      }
      std::free(record.data);
    }
  }
}

}  // namespace dvr::bench
