// Temporary files that carry the id of the process writing them ("id.ini.1234.5.tmp"), so
// that writers in different processes never share one, and a later start can tell the
// files of a writer that is gone from those of one still at work.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quillmar {

// The running process's id.
std::uint32_t current_process_id();

// A name beside target for a temporary file of this process: its id and a number that
// no earlier call of this process gave.
std::filesystem::path own_temp_path(const std::filesystem::path& target);
// The same form for the given process and number.
std::filesystem::path temp_path_of(const std::filesystem::path& target, std::uint32_t process,
                                   std::uint64_t number);

// Deletes the temporary files of target's name (as own_temp_path makes them) whose writer
// no longer runs. Those of this process count as abandoned too: call it only while no
// write of this process to target can be under way.
void remove_abandoned_temps(const std::filesystem::path& target);

}  // namespace quillmar
