/*
 * Reads the client's command line, where an option is matched by exact text anywhere in the
 * argument list and its value is the argument right after it. read_options starts from the
 * ClientOptions defaults and overrides only the options that are present. Bad port numbers are
 * dropped or fall back to a default without an error. The --punch list is parsed only to warn
 * about bad names. Only a --tls word outside the three allowed ones, or a --front-ca file that
 * cannot be read, makes reading fail.
 */
#include "app/options.hpp"

#include <algorithm>

#include "base/environment.hpp"
#include "base/file_io.hpp"
#include "base/output.hpp"
#include "direct/records.hpp"
#include "proto/text.hpp"
#include "proto/tls_config.hpp"
#include "settings/validators.hpp"

namespace quillmar {
namespace {

// The separator goes only between items, so {"a","b"} gives "a、b", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// The allow list of --punch is only checked: its names are reported, never applied.
void warn_about_punch_names(const Args& args) {
  std::vector<std::string> refused;
  (void)parse_allow_list(option_values(args, "--punch"), refused);
  if (refused.empty()) return;
  print_err("client: 「允许谁直连」里有 " + std::to_string(refused.size()) +
            " 条不是合法设备名（只许小写字母、数字、-、_），已忽略：" + join(refused, "、") + "\n");
}

Result<TlsMode> tls_mode_option(const Args& args) {
  // A missing --tls means auto; any other word fails, and the error quotes the text that was
  // given.
  std::string text = option_value(args, "--tls").value_or("auto");
  if (text == "off") return TlsMode::TLS_OFF;
  if (text == "auto") return TlsMode::TLS_AUTO;
  if (text == "required") return TlsMode::TLS_REQUIRED;
  return IoError::make(ErrorKind::InvalidInput,
                       "--tls 只收 off / auto / required，收到 " + quoted_form(text));
}

Result<std::shared_ptr<ClientConfig>> front_door_option(const Args& args) {
  auto path = option_value(args, "--front-ca");
  // An empty pointer stands for no --front-ca; a file that cannot be read fails with its quoted
  // path and the cause.
  if (!path) return std::shared_ptr<ClientConfig>();
  auto pem = read_text_file(path_from_utf8(*path));
  if (!pem) {
    return IoError::make(ErrorKind::Other,
                         "--front-ca " + quoted_form(*path) + " 读不了: " + pem.error().display());
  }
  return front_door_tls_config(std::string_view(pem.value()));
}

}  // namespace

// Uses the first occurrence only, and takes the next argument even when it is itself an option:
// "--gw --sub" gives "--sub". When the name is the last argument there is no value and the result
// is nullopt.
std::optional<std::string> option_value(const Args& args, std::string_view name) {
  auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return *std::next(found);
}

bool has_option(const Args& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::vector<std::string> option_values(const Args& args, std::string_view name) {
  std::vector<std::string> values;
  // The bound i + 1 < size means a name in last place has no value. Trace for "--http 80 --http
  // --http 81": 80 is kept, the second "--http" is skipped as a value, and the third gives 81.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != name) continue;
    const std::string& value = args[i + 1];
    // A following option is no value; it is examined in turn by the next step.
    if (value.size() >= 2 && value.starts_with("--")) continue;
    values.push_back(value);
  }
  return values;
}

std::uint16_t console_port_option(const Args& args) {
  auto value = option_value(args, "--ui");
  if (!value) return DEFAULT_CONSOLE_PORT;
  // Both an absent and an unparsable --ui fall back to 7788.
  return parse_port_number(*value).value_or(DEFAULT_CONSOLE_PORT);
}

Result<ClientOptions> read_options(const Args& args) {
  ClientOptions options;
  options.console_port = console_port_option(args);
  if (auto gateway = option_value(args, "--gw")) options.gateway = *gateway;
  if (auto domain = option_value(args, "--domain")) options.domain = *domain;
  if (auto sub = option_value(args, "--sub")) options.sub = normalize_name(*sub);
  options.auto_rename = has_option(args, "--auto-rename");
  for (const auto& value : option_values(args, "--http")) {
    // Each valid --http port is kept in order; invalid ones are dropped without a message.
    if (auto port = parse_port_number(value)) options.http_ports.push_back(*port);
  }
  (void)has_option(args, "--product-mode");  // accepted; changes nothing
  warn_about_punch_names(args);
  (void)option_value(args, "--visit");  // accepted; the visit target starts empty
  if (auto entry = option_value(args, "--on"))
    options.entry_port = parse_port_number(*entry).value_or(0);

  auto tls_mode = tls_mode_option(args);
  if (!tls_mode) return tls_mode.error();
  options.tls_mode = tls_mode.value();

  if (auto invite = option_value(args, "--invite")) {
    // A blank or whitespace-only code leaves invite unset, so merge_invite in run_client does not
    // replace a saved code with nothing.
    auto code = trim(*invite);
    if (!code.empty()) options.invite = std::string(code);
  }

  auto front_door = front_door_option(args);
  if (!front_door) return front_door.error();
  options.front_door_tls = std::move(front_door).value();
  return options;
}

}  // namespace quillmar
