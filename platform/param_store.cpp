// Loading, checking and writing the JSON parameter file (see param_store.h).
#include "platform/param_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace yovapp::platform {

using nlohmann::json;

namespace {

// What happens to a value that cannot be used; the end of its problem line.
constexpr char kUseDefault[] = "using the default";
constexpr char kUseDefaults[] = "using the defaults";
constexpr char kEntryIgnored[] = "entry ignored";
constexpr char kIgnored[] = "ignored";
constexpr char kNoButton[] = "no bind button";

constexpr long long kPortMin = 1;
constexpr long long kPortMax = 65535;

enum class Empty { allowed, refused };

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string join(const std::string& prefix, const char* key) {
    return prefix.empty() ? std::string(key) : prefix + "." + key;
}

std::string indexed(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Checks JSON values against the expected types and ranges; every rejected value becomes one
// problem line "'<file>': <dotted path> <what is wrong>; <what happens instead>".
class Decoder {
public:
    Decoder(const std::string& file, std::vector<std::string>& problems)
        : file_(file), problems_(problems) {}

    void problem(const std::string& path, const std::string& what, const char* onError) {
        problems_.push_back("'" + file_ + "': " + path + " " + what + "; " + onError);
    }

    // The member `key` of `object`; nullptr when it is absent or null (null counts as absent).
    static const json* find(const json& object, const char* key) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    bool string(const json& value, const std::string& path, std::string& out,
                Empty empty = Empty::allowed, const char* onError = kUseDefault) {
        if (!value.is_string()) {
            problem(path, "must be a string", onError);
            return false;
        }
        if (empty == Empty::refused && value.get_ref<const std::string&>().empty()) {
            problem(path, "must not be empty", onError);
            return false;
        }
        out = value.get<std::string>();
        return true;
    }

    bool integer(const json& value, const std::string& path, int& out, long long min,
                 long long max, const char* onError = kUseDefault) {
        if (!value.is_number_integer()) {
            problem(path, "must be an integer", onError);
            return false;
        }
        long long n = 0;
        bool fits = true;
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            fits = u <= static_cast<std::uint64_t>(LLONG_MAX);
            if (fits) n = static_cast<long long>(u);
        } else {
            n = value.get<std::int64_t>();
        }
        if (!fits || n < min || n > max) {
            problem(path,
                    "must be " + std::to_string(min) + " to " + std::to_string(max) + " (is " +
                        value.dump() + ")",
                    onError);
            return false;
        }
        out = static_cast<int>(n);
        return true;
    }

    void stringAt(const json& object, const std::string& prefix, const char* key,
                  std::string& out, Empty empty = Empty::allowed) {
        if (const json* value = find(object, key)) string(*value, join(prefix, key), out, empty);
    }

    bool integerAt(const json& object, const std::string& prefix, const char* key, int& out,
                   long long min, long long max) {
        const json* value = find(object, key);
        return value != nullptr && integer(*value, join(prefix, key), out, min, max);
    }

    // The member `key` when it is an object; nullptr (with a problem if it is something else).
    const json* objectAt(const json& object, const std::string& prefix, const char* key) {
        const json* value = find(object, key);
        if (value == nullptr) return nullptr;
        if (!value->is_object()) {
            problem(join(prefix, key), "must be an object", kUseDefaults);
            return nullptr;
        }
        return value;
    }

    // Replaces `out` with the non-empty strings of the array `value`; another element is
    // dropped with a problem, another type keeps `out` as it is.
    void stringList(const json& value, const std::string& path, std::vector<std::string>& out) {
        if (!value.is_array()) {
            problem(path, "must be an array of strings", kUseDefault);
            return;
        }
        out.clear();
        for (std::size_t i = 0; i < value.size(); ++i) {
            std::string entry;
            if (string(value[i], indexed(path, i), entry, Empty::refused, kEntryIgnored)) {
                out.push_back(std::move(entry));
            }
        }
    }

    void stringListAt(const json& object, const std::string& prefix, const char* key,
                      std::vector<std::string>& out) {
        if (const json* value = find(object, key)) stringList(*value, join(prefix, key), out);
    }

private:
    const std::string& file_;
    std::vector<std::string>& problems_;
};

std::optional<TurnServer> decodeTurnServer(Decoder& d, const json& entry,
                                           const std::string& path) {
    if (!entry.is_object()) {
        d.problem(path, "must be an object", kEntryIgnored);
        return std::nullopt;
    }
    TurnServer turn;
    const json* url = Decoder::find(entry, "url");
    if (url == nullptr) {
        d.problem(path + ".url", "is missing", kEntryIgnored);
        return std::nullopt;
    }
    if (!d.string(*url, path + ".url", turn.url, Empty::refused, kEntryIgnored)) {
        return std::nullopt;
    }
    d.stringAt(entry, path, "username", turn.username);
    d.stringAt(entry, path, "password", turn.password);
    return turn;
}

void decodeServer(Decoder& d, const json& server, ServerSettings& out) {
    const std::string prefix = "server";
    d.stringAt(server, prefix, "url", out.url);
    d.stringAt(server, prefix, "token", out.token);
    d.stringAt(server, prefix, "deviceName", out.deviceName);
    d.stringListAt(server, prefix, "stunServers", out.stunServers);
    const json* turns = Decoder::find(server, "turnServers");
    if (turns == nullptr) return;
    if (!turns->is_array()) {
        d.problem("server.turnServers", "must be an array of objects", kUseDefault);
        return;
    }
    out.turnServers.clear();
    for (std::size_t i = 0; i < turns->size(); ++i) {
        const auto turn = decodeTurnServer(d, (*turns)[i], indexed("server.turnServers", i));
        if (turn) out.turnServers.push_back(*turn);
    }
}

void decodeDefaults(Decoder& d, const json& section, DefaultPorts& out) {
    const std::string prefix = "defaults";
    d.integerAt(section, prefix, "ws_local_port", out.ws_local_port, kPortMin, kPortMax);
    d.integerAt(section, prefix, "mavlink_remote_port", out.mavlink_remote_port, kPortMin,
                kPortMax);
    d.integerAt(section, prefix, "mavlink_proxy_port", out.mavlink_proxy_port, kPortMin,
                kPortMax);
    d.integerAt(section, prefix, "rc_override_proxy_port", out.rc_override_proxy_port,
                kPortMin, kPortMax);
    d.integerAt(section, prefix, "mavlink_local_port", out.mavlink_local_port, kPortMin,
                kPortMax);
    d.stringAt(section, prefix, "rtsp_sdp_file", out.rtsp_sdp_file, Empty::refused);
    d.stringAt(section, prefix, "abr_file_lock", out.abr_file_lock, Empty::refused);
}

bool isIpAddress(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void decodeBindAddress(Decoder& d, const json& section, const char* key, std::string& out) {
    const json* value = Decoder::find(section, key);
    std::string address;
    if (value == nullptr || !d.string(*value, join("bind", key), address)) return;
    if (!isIpAddress(address)) {
        d.problem(join("bind", key), "must be a numeric IPv4 or IPv6 address", kUseDefault);
        return;
    }
    out = address;
}

void decodeBind(Decoder& d, const json& section, BindAddresses& out) {
    decodeBindAddress(d, section, "rc_override_proxy", out.rc_override_proxy);
    decodeBindAddress(d, section, "mavlink_proxy", out.mavlink_proxy);
    decodeBindAddress(d, section, "mavlink_local", out.mavlink_local);
}

// {"value_file": path} or {"chip": name, "line": n}; "value_file" wins when both are given.
std::optional<GpioConfig> decodeButton(Decoder& d, const json& value) {
    const std::string path = "board.bind_button";
    if (!value.is_object()) {
        d.problem(path, "must be an object", kNoButton);
        return std::nullopt;
    }
    GpioConfig gpio;
    if (const json* file = Decoder::find(value, "value_file")) {
        if (!d.string(*file, path + ".value_file", gpio.valueFile, Empty::refused, kNoButton)) {
            return std::nullopt;
        }
        return gpio;
    }
    const json* chip = Decoder::find(value, "chip");
    const json* line = Decoder::find(value, "line");
    if (chip == nullptr || line == nullptr) {
        d.problem(path, "needs \"value_file\", or \"chip\" and \"line\"", kNoButton);
        return std::nullopt;
    }
    if (!d.string(*chip, path + ".chip", gpio.chip, Empty::refused, kNoButton) ||
        !d.integer(*line, path + ".line", gpio.line, 0, INT_MAX, kNoButton)) {
        return std::nullopt;
    }
    return gpio;
}

void decodeBoard(Decoder& d, const json& board, BoardConfig& out) {
    const std::string prefix = "board";
    d.stringAt(board, prefix, "mavlink_uart", out.mavlinkUart, Empty::refused);
    d.stringAt(board, prefix, "crsf_uart", out.crsfUart);
    d.stringAt(board, prefix, "led", out.led);
    if (const json* button = Decoder::find(board, "bind_button")) {
        out.bindButton = decodeButton(d, *button);
    }
    d.integerAt(board, prefix, "modem", out.modem, INT_MIN, INT_MAX);
    d.stringAt(board, prefix, "dummy_modem", out.dummyModem, Empty::refused);
    d.stringAt(board, prefix, "qmi_device", out.qmiDevice, Empty::refused);
}

// A service code is written as a decimal number without sign, e.g. "4096".
bool parseServiceCode(const std::string& key, int& code) {
    if (key.empty() || key.size() > 9) return false;
    long value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    code = static_cast<int>(value);
    return true;
}

// Codes named in the file replace their defaults; codes not named keep them.
void decodeServices(Decoder& d, const json& services, ServicesConfig& out) {
    for (const auto& item : services.items()) {
        const std::string path = "services." + item.key();
        if (item.value().is_null()) continue;
        if (item.key() == "cameras") {
            d.stringList(item.value(), path, out.cameras);
            continue;
        }
        int code = 0;
        if (!parseServiceCode(item.key(), code)) {
            d.problem(path, "is neither \"cameras\" nor a service code (a decimal number)",
                      kIgnored);
            continue;
        }
        const char* onError = out.units.count(code) != 0 ? kUseDefault : kIgnored;
        std::string unit;
        if (d.string(item.value(), path, unit, Empty::refused, onError)) out.units[code] = unit;
    }
}

void decodeTopLevel(Decoder& d, const json& root, ParamValues& v) {
    int logLevel = 0;
    if (d.integerAt(root, "", "logLevel", logLevel, 0, 7)) {
        v.logLevel = static_cast<level>(logLevel);
    }
    d.stringAt(root, "", "logFile", v.logFile);
    int settings = 0;
    if (const json* camera = d.objectAt(root, "", "camera")) {
        if (d.integerAt(*camera, "camera", "settings", settings, 0, 255)) {
            v.camera.settings = static_cast<std::uint8_t>(settings);
        }
    }
    d.stringAt(root, "", "serverUrl", v.serverUrl);
    d.integerAt(root, "", "mavBaud", v.mavBaud, 1, INT_MAX);
    d.integerAt(root, "", "crsfBaud", v.crsfBaud, 1, INT_MAX);
    d.integerAt(root, "", "crsfMode", v.crsfMode, INT_MIN, INT_MAX);
}

// Reads a whole regular file of at most kMaxParamsFileBytes; false with `error` set otherwise.
bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    // O_NONBLOCK: a FIFO in the path must not block the start-up; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errorText(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) error = errorText(errno);
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        error = "not a regular file";
    }
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            error = errorText(errno);
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxParamsFileBytes) {
            ok = false;
            error = "larger than " + std::to_string(kMaxParamsFileBytes) + " bytes";
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
std::string parseMessage(const char* what) {
    std::string text = what;
    const auto end = text.find("] ");
    if (!text.empty() && text[0] == '[' && end != std::string::npos) text.erase(0, end + 2);
    return text;
}

// The text with every byte outside printable ASCII written as \xNN, so that a problem line
// never carries control characters or broken UTF-8 from the file into the log.
std::string printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        }
    }
    return out;
}

std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` names, through symbolic links, so that a link keeps pointing at it.
std::string resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string result = real;
    std::free(real);
    return result;
}

bool writeAll(int fd, const std::string& text, std::string& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "write: " + errorText(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives the new file the old one's permission bits, or 0644 when there is no old file.
bool copyMode(int fd, const std::string& target, std::string& error) {
    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) {
        error = "chmod: " + errorText(errno);
        return false;
    }
    return true;
}

bool syncAndClose(int fd, std::string& error) {
    bool ok = ::fsync(fd) == 0;
    if (!ok) error = "fsync: " + errorText(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = "close: " + errorText(errno);
    }
    return ok;
}

// Makes the rename itself durable; a failure here leaves a correct file, so it is ignored.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Replaces the file at `path` with `text`: a temporary file in the same folder, written and
// synced, then renamed over it, so that readers see the old or the new file, never a part.
int writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    const std::string target = resolvedPath(path);
    const std::string dir = parentDirectory(target);
    std::string temp = dir + "/." + baseName(target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "temporary file in '" + dir + "': " + errorText(errno);
        return -1;
    }
    bool ok = copyMode(fd, target, error) && writeAll(fd, text, error);
    if (ok) {
        ok = syncAndClose(fd, error);
    } else {
        ::close(fd);
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = "rename: " + errorText(errno);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return -1;
    }
    syncDirectory(dir);
    return 0;
}

// Loads `path`; problems as for loadParamsFile, not yet made printable.
void loadUnchecked(const std::string& path, ParamValues& values,
                   std::vector<std::string>& problems) {
    values = ParamValues();
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error)) {
        problems.push_back("cannot read '" + path + "': " + error + "; using defaults");
        return;
    }
    try {
        const json root = json::parse(text, nullptr, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
        values = decodeParams(root, path, problems);
    } catch (const json::parse_error& e) {
        problems.push_back("'" + path + "' is not valid JSON at byte " + std::to_string(e.byte) +
                           ": " + parseMessage(e.what()) + "; using defaults");
    } catch (const std::exception& e) {
        values = ParamValues();
        problems.push_back("'" + path + "' cannot be used: " + e.what() + "; using defaults");
    }
}

json encodeServer(const ServerSettings& server) {
    json turns = json::array();
    for (const TurnServer& t : server.turnServers) {
        turns.push_back({{"url", t.url}, {"username", t.username}, {"password", t.password}});
    }
    return {{"url", server.url},
            {"token", server.token},
            {"deviceName", server.deviceName},
            {"stunServers", server.stunServers},
            {"turnServers", turns}};
}

// "bind_button" is left out when the board has none.
json encodeBoard(const BoardConfig& board) {
    json out = {{"mavlink_uart", board.mavlinkUart}, {"crsf_uart", board.crsfUart},
                {"led", board.led},                  {"modem", board.modem},
                {"dummy_modem", board.dummyModem},   {"qmi_device", board.qmiDevice}};
    if (const auto& button = board.bindButton) {
        out["bind_button"] = button->valueFile.empty()
                                 ? json{{"chip", button->chip}, {"line", button->line}}
                                 : json{{"value_file", button->valueFile}};
    }
    return out;
}

json encodeServices(const ServicesConfig& services) {
    json out = {{"cameras", services.cameras}};
    for (const auto& [code, unit] : services.units) out[std::to_string(code)] = unit;
    return out;
}

}  // namespace

ParamValues::ParamValues() { server.deviceName = "unit"; }

std::string paramsPathFromEnvironment() {
    const char* env = std::getenv("YOVAPP_PARAMS");
    return env != nullptr && env[0] != '\0' ? std::string(env) : std::string(kDefaultParamsPath);
}

ParamValues decodeParams(const json& root, const std::string& file,
                         std::vector<std::string>& problems) {
    ParamValues values;
    if (!root.is_object()) {
        problems.push_back("'" + file + "' does not hold a JSON object; using defaults");
        return values;
    }
    Decoder d(file, problems);
    decodeTopLevel(d, root, values);
    if (const json* s = d.objectAt(root, "", "server")) decodeServer(d, *s, values.server);
    if (const json* s = d.objectAt(root, "", "defaults")) decodeDefaults(d, *s, values.defaults);
    if (const json* s = d.objectAt(root, "", "bind")) decodeBind(d, *s, values.bind);
    if (const json* s = d.objectAt(root, "", "board")) decodeBoard(d, *s, values.board);
    if (const json* s = d.objectAt(root, "", "services")) decodeServices(d, *s, values.services);
    return values;
}

json encodeParams(const ParamValues& v) {
    const DefaultPorts& p = v.defaults;
    return {
        {"logLevel", static_cast<int>(v.logLevel)},
        {"logFile", v.logFile},
        {"server", encodeServer(v.server)},
        {"camera", {{"settings", static_cast<int>(v.camera.settings)}}},
        {"serverUrl", v.serverUrl},
        {"mavBaud", v.mavBaud},
        {"crsfBaud", v.crsfBaud},
        {"crsfMode", v.crsfMode},
        {"defaults",
         {{"ws_local_port", p.ws_local_port},
          {"mavlink_remote_port", p.mavlink_remote_port},
          {"mavlink_proxy_port", p.mavlink_proxy_port},
          {"rc_override_proxy_port", p.rc_override_proxy_port},
          {"mavlink_local_port", p.mavlink_local_port},
          {"rtsp_sdp_file", p.rtsp_sdp_file},
          {"abr_file_lock", p.abr_file_lock}}},
        {"bind",
         {{"rc_override_proxy", v.bind.rc_override_proxy},
          {"mavlink_proxy", v.bind.mavlink_proxy},
          {"mavlink_local", v.bind.mavlink_local}}},
        {"board", encodeBoard(v.board)},
        {"services", encodeServices(v.services)},
    };
}

void loadParamsFile(const std::string& path, ParamValues& values,
                    std::vector<std::string>& problems) {
    std::vector<std::string> found;
    loadUnchecked(path, values, found);
    for (const std::string& problem : found) problems.push_back(printable(problem));
}

ParamStore& ParamStore::instance() {
    // Never destroyed: threads that still read parameters while the process exits must not
    // meet a destroyed store.
    static ParamStore* const store = new ParamStore();
    return *store;
}

ParamStore::ParamStore() { load(paramsPathFromEnvironment()); }

void ParamStore::load(const std::string& path) {
    ParamValues values;
    std::vector<std::string> problems;
    loadParamsFile(path, values, problems);
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    values_ = std::move(values);
    problems_ = std::move(problems);
    reported_ = false;
}

bool ParamStore::takeProblemsOnce(std::vector<std::string>& problems) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reported_) return false;
    reported_ = true;
    problems = problems_;
    return true;
}

int ParamStore::resetToDefault(std::string& error) {
    // The board's own description ("board", "services") is not a setting: it stays, or the
    // unit would forget its ports, button and units with the reset.
    ParamValues defaults;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defaults.board = values_.board;
        defaults.services = values_.services;
    }
    std::string text;
    try {
        text = encodeParams(defaults).dump(2) + "\n";
    } catch (const std::exception& e) {
        error = e.what();
        return -1;
    }
    // Held while writing, so that two resets cannot interleave.
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeFileAtomically(path_, text, error) != 0) return -1;
    values_ = defaults;
    return 0;
}

std::string ParamStore::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void ParamStore::reloadForTest(const std::string& path) { load(path); }

void ParamStore::reloadForTest() { load(paramsPathFromEnvironment()); }

}  // namespace yovapp::platform
