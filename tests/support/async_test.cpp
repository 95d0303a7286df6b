/*
 * Implements the helpers the header declares: a connected pair of loopback sockets, a temporary
 * folder that removes itself, whole-file reads and writes, and a listing of ".tmp" names in a
 * folder.
 */
#include "async_test.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace quillmar::test {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(asio::io_context& io) {
  // Port 0 lets the system pick a free port, and local_endpoint then reports the port it picked.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  // The blocking connect completes against the listen backlog before accept is called, so the
  // io_context never has to run.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  // The random value keeps names apart across test processes and the shared counter keeps them
  // apart within one; a value of 1234 with counter 0 gives "quillmar-test-1234-0".
  path_ = std::filesystem::temp_directory_path() /
          ("quillmar-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;  // a test may have made parts of the folder read-only
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Truncation keeps any tail of an older, longer content from surviving a shorter write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> temp_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The name is matched as UTF-8 and then copied into a std::string one unit at a time, because
    // u8string holds char8_t.
    auto name = entry.path().filename().u8string();
    if (name.ends_with(u8".tmp")) found.emplace_back(name.begin(), name.end());
  }
  return found;
}

}  // namespace quillmar::test
