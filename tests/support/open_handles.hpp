// How many descriptors (Linux) or handles (Windows, also under Wine) a process holds
// open: where a leak of sockets shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmar::test {

// This process's count.
std::size_t open_handles();
// Another process's count, given its id; none when the system does not show it.
std::optional<std::size_t> open_handles(std::uint32_t process_id);

}  // namespace quillmar::test
