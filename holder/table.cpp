/*
 * Lists the descriptors a transport keeps and looks records up by key, giving null for an unknown
 * one.
 */
#include "table.h"

std::vector<sys::Handle> transport_handles(const Transport& transport) {
  std::vector<sys::Handle> list;
  if (const auto* pipes = std::get_if<Pipes>(&transport)) {
    for (const sys::Handle& handle : {pipes->output, pipes->error, pipes->input})
      if (handle) list.push_back(handle);
  } else {
    list = std::get<Terminal>(transport).handles;
  }
  return list;
}

void Table::insert(Record record) {
  // Copied because the record, its own key included, is moved in the same call.
  std::string key = record.key;
  records_.insert_or_assign(std::move(key), std::move(record));
}

Record* Table::find(const std::string& key) {
  auto found = records_.find(key);
  return found == records_.end() ? nullptr : &found->second;
}
