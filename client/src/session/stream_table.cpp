/*
 * Maps a session's stream ids to entries holding each queue's sending end and a ticket, and keeps
 * each stream's cut under its ticket until the stream's task ends. insert hands out the tickets,
 * and take_out_own removes an entry only while its ticket still matches. TaskMark counts running
 * tasks to decide when memory is released.
 */
#include "session/stream_table.hpp"

#include <algorithm>

namespace quillmar {

StreamTicket StreamTable::insert(std::uint32_t id, StreamSender sender, LocalCutPtr cut) {
  // Tickets start at 1 and grow by one per insert, so a reused id always gets a ticket of its own.
  const StreamTicket ticket = next_ticket_++;
  if (cut) cuts_.emplace(ticket, std::move(cut));
  auto entry = entries_.find(id);
  if (entry == entries_.end()) {
    entries_.emplace(id, Entry{std::move(sender), ticket});
    return ticket;
  }
  // The old sending end is released as this temporary goes, closing its queue.
  Entry old = std::exchange(entry->second, Entry{std::move(sender), ticket});
  return ticket;
}

std::optional<StreamSender> StreamTable::take_out(std::uint32_t id) {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return std::nullopt;
  std::optional<StreamSender> taken(std::move(entry->second.sender));
  entries_.erase(entry);
  return taken;
}

std::optional<StreamSender> StreamTable::take_out_own(std::uint32_t id, StreamTicket ticket) {
  // The cut goes first, even if the entry was already replaced, so the stream stops counting as
  // running.
  const bool ended = cuts_.erase(ticket) > 0;
  std::optional<StreamSender> own;
  auto entry = entries_.find(id);
  if (entry != entries_.end() && entry->second.ticket == ticket) own = take_out(id);
  // Only a call that removed a cut can fire the hook, so repeating it for one ticket fires nothing
  // more.
  if (ended && cuts_.empty() && streams_over_) streams_over_();
  return own;
}

std::optional<StreamSender> StreamTable::look_up(std::uint32_t id) const {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return std::nullopt;
  return entry->second.sender;
}

std::vector<std::pair<std::uint32_t, StreamSender>> StreamTable::take_all() {
  std::vector<std::pair<std::uint32_t, StreamSender>> all;
  all.reserve(entries_.size());
  for (auto& [id, entry] : entries_) all.emplace_back(id, std::move(entry.sender));
  entries_.clear();
  return all;
}

void StreamTable::cut_all() {
  auto entries = std::move(entries_);
  // The moved-from map is in an unspecified state; clear makes it empty.
  entries_.clear();
  // A cut closes a socket and runs nothing in place; the streams forget their cuts later.
  for (auto& [ticket, cut] : cuts_) cut->cut();
}

StreamTable::TaskMark::TaskMark(StreamTable& table) : table_(table) {
  ++table_.running_tasks_;
  table_.peak_tasks_ = std::max(table_.peak_tasks_, table_.running_tasks_);
}

StreamTable::TaskMark::~TaskMark() {
  // With a peak of 63, nothing is released and the peak carries into the next burst. With a peak
  // of 64, it resets.
  if (--table_.running_tasks_ > 0 || table_.peak_tasks_ < RELEASE_AFTER_STREAMS) return;
  table_.peak_tasks_ = 0;
  table_.release_memory_();
}

}  // namespace quillmar
