/*
 * Turns the session descriptions and candidate lines a peer sends into checked structs, and builds
 * the description sent from our side. Small helpers trim, split and convert text; the parsers rest
 * on them and throw std::invalid_argument for input they reject. ParseSdp walks the text line by
 * line, keeps session-level and data-section values apart, and merges and checks them after the
 * last line. Candidates it meets stay raw text, which ParseCandidate can take apart later. Nothing
 * is shared between calls, as the state lives in locals.
 */
#include "rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace rtc::impl {
namespace {

// The result is a view into the caller's text, which must outlive it. Text made up of blanks and
// line ends comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole text must be one number that fits T: from_chars stops at the first character it cannot
// use, and the ptr check turns a leftover into a failure. For uint16_t, "5000" gives 5000, while
// "5000x", "-1", " 5000" and "70000" give nullopt.
template <typename T>
std::optional<T> ToNumber(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// A run of blanks is one separator and blanks at either end add no empty word: "a  b " gives "a"
// and "b". The words are views into s.
std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Accepts "AB:CD:..." of 32 bytes in any case; returns the canonical form.
std::optional<std::string> CanonicalFingerprint(std::string_view hex) {
  // 32 pairs of digits and 31 colons make 95 characters, so the colons sit at indexes 2, 5, 8 and
  // so on, where i % 3 is 2.
  if (hex.size() != 32 * 3 - 1) return std::nullopt;
  std::string out;
  out.reserve(hex.size());
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      out.push_back(':');
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // A single letter case lets ParseSdp compare fingerprints as plain strings.
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// An empty string passes, so the callers check the length themselves.
bool IceCharsOk(std::string_view s) {
  // RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/"
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

std::string NormalizeCandidate(std::string_view line) {
  line = Trim(line);
  if (StartsWith(line, "a=")) line.remove_prefix(2);
  if (!StartsWith(line, "candidate:")) throw std::invalid_argument("not a candidate line");
  return std::string(line);
}

ParsedCandidate ParseCandidate(std::string_view input) {
  std::string line = NormalizeCandidate(input);
  // Ten is the length of "candidate:", which NormalizeCandidate has made sure is there. The words
  // are views into line, so it must stay unchanged until the fields are copied.
  auto words = SplitWords(std::string_view(line).substr(10));
  // Seven words make the indexes up to 6 valid. The type at index 7 has its own check below, so a
  // line that stops at "typ" is reported as a missing type.
  if (words.size() < 7) throw std::invalid_argument("candidate: too few fields");
  ParsedCandidate c;
  c.foundation = std::string(words[0]);
  if (c.foundation.size() > 32) throw std::invalid_argument("candidate: bad foundation");
  auto component = ToNumber<unsigned>(words[1]);
  if (!component || *component < 1 || *component > 256) throw std::invalid_argument("candidate: bad component");
  c.component = *component;
  c.transport = Lower(words[2]);
  auto priority = ToNumber<uint32_t>(words[3]);
  if (!priority) throw std::invalid_argument("candidate: bad priority");
  c.priority = *priority;
  c.address = std::string(words[4]);
  if (c.address.empty() || c.address.size() > 255) throw std::invalid_argument("candidate: bad address");
  auto port = ToNumber<uint16_t>(words[5]);
  if (!port) throw std::invalid_argument("candidate: bad port");
  c.port = *port;
  if (words[6] != "typ" || words.size() < 8) throw std::invalid_argument("candidate: missing type");
  c.type = Lower(words[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    throw std::invalid_argument("candidate: unknown type");
  // Extension attributes come in name/value pairs; only these two matter.
  for (size_t i = 8; i + 1 < words.size(); i += 2) {
    // Pairs with other names are stepped over, and the last value of a repeated name wins.
    if (words[i] == "raddr") {
      c.relatedAddress = std::string(words[i + 1]);
    } else if (words[i] == "rport") {
      auto rport = ToNumber<uint16_t>(words[i + 1]);
      if (!rport) throw std::invalid_argument("candidate: bad rport");
      c.relatedPort = *rport;
    }
  }
  return c;
}

ParsedSdp ParseSdp(std::string_view sdp) {
  ParsedSdp out;
  std::optional<std::string> sessionUfrag, sessionPwd, sessionFingerprint, sessionSetup;
  std::optional<std::string> mediaUfrag, mediaPwd, mediaFingerprint, mediaSetup;
  // Every sha-256 fingerprint anywhere: a description must name exactly one,
  // or what a user compares could differ from what DTLS checks.
  std::vector<std::string> fingerprints;
  bool sawVersion = false;
  bool inMedia = false;       // inside any m= section
  bool inData = false;        // inside the first application section
  bool haveData = false;
  std::optional<size_t> maxMessageSize;
  std::optional<uint16_t> sctpPort;

  size_t pos = 0;
  // The last line needs no newline: end becomes the text's size and pos moves one past it, which
  // ends the loop. Text that does end in a newline yields one more, empty line, which the length
  // check skips.
  while (pos <= sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = Trim(sdp.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    if (line[0] == 'v') {
      sawVersion = true;
      continue;
    }
    if (line[0] == 'm') {
      inMedia = true;
      // Only the first application section is ours; later ones are ignored.
      auto words = SplitWords(line.substr(2));
      bool isData = words.size() >= 3 && words[0] == "application" && words[2].find("SCTP") != std::string_view::npos;
      inData = isData && !haveData;
      if (inData) {
        haveData = true;
        // Old-style "DTLS/SCTP 5000" gives the port in the format field.
        if (words[2] == "DTLS/SCTP" && words.size() >= 4) sctpPort = ToNumber<uint16_t>(words[3]);
      }
      continue;
    }
    if (line[0] != 'a') continue;
    // Attributes above the first m= line belong to the session. Below it, those of the chosen data
    // section count, so past this check inMedia means that section, and the references below rely
    // on it.
    if (inMedia && !inData) continue;
    std::string_view attr = line.substr(2);
    std::string_view name = attr.substr(0, attr.find(':'));
    // An attribute without a colon is all name and has an empty value. In "setup:active" the name
    // has 5 characters and the value starts at index 6.
    std::string_view value = attr.size() > name.size() ? attr.substr(name.size() + 1) : std::string_view();
    value = Trim(value);
    auto& ufrag = inMedia ? mediaUfrag : sessionUfrag;
    auto& pwd = inMedia ? mediaPwd : sessionPwd;
    auto& fingerprint = inMedia ? mediaFingerprint : sessionFingerprint;
    auto& setup = inMedia ? mediaSetup : sessionSetup;
    if (name == "ice-ufrag") {
      ufrag = std::string(value);
    } else if (name == "ice-pwd") {
      pwd = std::string(value);
    } else if (name == "fingerprint") {
      auto words = SplitWords(value);
      if (words.size() == 2 && Lower(words[0]) == "sha-256") {
        auto canonical = CanonicalFingerprint(words[1]);
        if (!canonical) throw std::invalid_argument("sdp: malformed sha-256 fingerprint");
        fingerprint = *canonical;
        // The list holds distinct values, so one fingerprint repeated at session and media level,
        // even in different case, counts once.
        if (std::find(fingerprints.begin(), fingerprints.end(), *canonical) == fingerprints.end())
          fingerprints.push_back(*canonical);
      }
    } else if (name == "setup") {
      setup = std::string(value);
    } else if (inData && name == "mid") {
      // The mid goes back into our answer: printable token characters only.
      bool ok = !value.empty() && value.size() <= 64 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 127; });
      if (!ok) throw std::invalid_argument("sdp: bad mid");
      out.mid = std::string(value);
    } else if (inData && name == "sctp-port") {
      sctpPort = ToNumber<uint16_t>(value);
      if (!sctpPort) throw std::invalid_argument("sdp: bad sctp-port");
    } else if (inData && name == "sctpmap") {
      auto words = SplitWords(value);
      if (!words.empty()) sctpPort = ToNumber<uint16_t>(words[0]);
    } else if (inData && name == "max-message-size") {
      auto size = ToNumber<uint64_t>(value);
      if (!size) throw std::invalid_argument("sdp: bad max-message-size");
      // Read as 64 bits and capped, so on a 32-bit platform a huge announcement becomes the
      // largest size_t instead of wrapping to a small one.
      maxMessageSize = static_cast<size_t>(std::min<uint64_t>(*size, SIZE_MAX));
    } else if (inData && name == "candidate") {
      // Kept in text order and not parsed, so a malformed candidate does not make the whole
      // description fail here.
      out.candidates.push_back(std::string(line.substr(2)));
    }
  }

  if (!sawVersion) throw std::invalid_argument("sdp: no version line");
  if (!haveData) throw std::invalid_argument("sdp: no data channel section");
  // The choice is made per attribute: a section may bring its own ice-ufrag and still take the
  // fingerprint from the session. A media value that is present but empty wins too, and then fails
  // the checks below.
  auto pick = [](const std::optional<std::string>& media, const std::optional<std::string>& session) {
    return media ? media : session;
  };
  auto ufrag = pick(mediaUfrag, sessionUfrag);
  auto pwd = pick(mediaPwd, sessionPwd);
  auto fingerprint = pick(mediaFingerprint, sessionFingerprint);
  auto setup = pick(mediaSetup, sessionSetup);
  if (!ufrag || ufrag->size() < 4 || ufrag->size() > 256 || !IceCharsOk(*ufrag))
    throw std::invalid_argument("sdp: bad or missing ice-ufrag");
  if (!pwd || pwd->size() < 22 || pwd->size() > 256 || !IceCharsOk(*pwd))
    throw std::invalid_argument("sdp: bad or missing ice-pwd");
  if (!fingerprint) throw std::invalid_argument("sdp: no sha-256 fingerprint");
  if (fingerprints.size() > 1) throw std::invalid_argument("sdp: more than one sha-256 fingerprint");
  out.iceUfrag = *ufrag;
  out.icePwd = *pwd;
  out.fingerprint = *fingerprint;
  // Without this attribute the struct's default, ActPass, stands.
  if (setup) {
    if (*setup == "actpass")
      out.setup = SetupRole::ActPass;
    else if (*setup == "active")
      out.setup = SetupRole::Active;
    else if (*setup == "passive")
      out.setup = SetupRole::Passive;
    else
      throw std::invalid_argument("sdp: bad setup attribute");
  }
  if (sctpPort) out.sctpPort = *sctpPort;
  if (maxMessageSize) out.maxMessageSize = *maxMessageSize;
  return out;
}

// The strings are written as given, so the caller must supply values that are valid in their
// lines. The order matters: whatever follows the m= line belongs to that section and no longer to
// the session.
std::string BuildSdp(const LocalSdpParams& p) {
  const char* setup = p.setup == SetupRole::ActPass ? "actpass" : p.setup == SetupRole::Active ? "active" : "passive";
  std::string s;
  s.reserve(512);
  s += "v=0\r\n";
  s += "o=rtc " + std::to_string(p.sessionId) + " 0 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\n";
  s += "t=0 0\r\n";
  s += "a=group:BUNDLE " + p.mid + "\r\n";
  s += "a=msid-semantic:WMS *\r\n";
  s += "a=ice-options:trickle\r\n";
  s += "a=fingerprint:sha-256 " + p.fingerprint + "\r\n";
  // Port 9 and the address in the next line are placeholders, as usual with trickle ICE: the real
  // addresses travel separately as candidates.
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  s += "a=mid:" + p.mid + "\r\n";
  s += "a=sendrecv\r\n";
  s += "a=sctp-port:" + std::to_string(p.sctpPort) + "\r\n";
  s += "a=max-message-size:" + std::to_string(p.maxMessageSize) + "\r\n";
  s += std::string("a=setup:") + setup + "\r\n";
  s += "a=ice-ufrag:" + p.iceUfrag + "\r\n";
  s += "a=ice-pwd:" + p.icePwd + "\r\n";
  return s;
}

}  // namespace rtc::impl
