#pragma once

// Includes nothing: usable with any record type, the C records shared with
// plugins among them.

namespace dvr {

// A record as the core hands it over: every byte zero but its size and
// version.
template <typename Record>
Record ZeroedRecord(unsigned version = 1) {
  Record record{};
  record.size = sizeof(Record);
  record.version = version;
  return record;
}

}  // namespace dvr
