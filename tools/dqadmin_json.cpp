// dqadmin: the JSON of --json. Entry data, keys and names may hold any bytes;
// those that are no readable text travel as their hex, so every document is
// valid JSON and loses nothing.
#include "dqadmin.h"

#include <cctype>

namespace dqadmin {
namespace {

// The length of the UTF-8 sequence at p (at most left bytes) when it is a
// well-formed code point, else 0.
size_t Utf8Character(const unsigned char *p, size_t left) {
    if (p[0] < 0x80) return 1;
    size_t length = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (length == 0 || length > left || p[0] > 0xf4) return 0;
    uint32_t cp = p[0] & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return length;
}

// The same for a code point that is not a control character.
size_t TextCharacter(const unsigned char *p, size_t left) {
    if (p[0] < 0x20 || p[0] == 0x7f) return 0;
    if (p[0] == 0xc2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9f) return 0;   // the C1 controls
    return Utf8Character(p, left);
}

}  // namespace

bool IsUtf8(const std::string &bytes) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0, n; i < bytes.size(); i += n)
        if ((n = Utf8Character(p + i, bytes.size() - i)) == 0) return false;
    return true;
}

std::string JsonQuoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string JsonBytes(const char *bytes, size_t length) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    bool text = true;
    for (size_t i = 0, n; text && i < length; i += n) text = (n = TextCharacter(p + i, length - i)) != 0;
    if (text) return JsonQuoted(std::string(bytes, length));
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += kHex[p[i] >> 4];
        hex += kHex[p[i] & 0xf];
    }
    return "{\"hex\": \"" + hex + "\"}";
}

std::string JsonBytes(const std::string &bytes) { return JsonBytes(bytes.data(), bytes.size()); }

std::string JsonSender(const char *info) {
    auto trimmed = [](const char *b, size_t n) {
        std::string s(b, n);
        const size_t end = s.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : s.substr(0, end + 1);
    };
    const std::string user = trimmed(info, 10), pid = trimmed(info + 10, 10), host = trimmed(info + 20, 16);
    if (user.empty() && pid.empty() && host.empty()) return "null";
    long long number = 0;
    for (char c : pid)
        if (std::isdigit(static_cast<unsigned char>(c))) number = number * 10 + (c - '0');
    return "{\"user\": " + JsonBytes(user) + ", \"pid\": " + std::to_string(number) + ", \"host\": " +
           JsonBytes(host) + "}";
}

std::string CodeConstant(const std::string &codeName) {
    std::string out = "DQ_";
    for (size_t i = 1; i < codeName.size(); ++i) {
        const char c = codeName[i];
        if (std::isupper(static_cast<unsigned char>(c)) && i > 1 &&
            (std::islower(static_cast<unsigned char>(codeName[i - 1])) ||
             std::isdigit(static_cast<unsigned char>(codeName[i - 1]))))
            out += '_';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace dqadmin
