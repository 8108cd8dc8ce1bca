/*
 * Rewrites a JSON text in a single pass, and wraps finished text in a value that carries it as
 * bytes. canonical_json hands the text to a Rewriter, whose methods call each other recursively,
 * moving one shared position over the input and appending to one output buffer. Objects are
 * written in input order first and put in key order once their closing brace has been read. If the
 * reader gives up, its partial output is dropped and the wanted texts are taken from the parsed
 * value instead. raw_json_text sets the binary subtype that is_raw_json looks for.
 */
#include "base/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>

#include "base/text.h"

namespace base {
namespace {

// Anything the one-pass reader does not take as it stands (a fault, a deep
// nesting, a number it leaves to the parser) sends the whole text through
// parse_json and dump_json, which then give the answer or the failure.
struct Unsure {};

constexpr std::uint64_t kRawSubtype = 0x6d6c6a7372617721ULL;  // marks text already in written form

// One rewriter serves one text, as run() moves the output away at the end. It holds only a view,
// so the caller's bytes must outlive it. Each reading method starts with pos_ on the first
// character of its token and leaves it just past the last.
class Rewriter {
 public:
  Rewriter(std::string_view text, WantedTexts* wanted) : text_(text), wanted_(wanted) {}

  std::string run() {
    out_.reserve(text_.size());
    skip_space();
    value(0, nullptr);
    skip_space();
    if (pos_ != text_.size()) throw Unsure{};
    return std::move(out_);
  }

 private:
  // Where a top-level member's texts go while it is read.
  using Capture = std::vector<std::string>;

  // The end of the text reads as '\0', which none of the comparisons here match, so callers need
  // no bounds check of their own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    if (peek() != c) throw Unsure{};
    ++pos_;
  }
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // `capture` is set only for a wanted top-level member: a string adds itself, an array its
  // strings, and other kinds leave the list empty. `depth` counts the containers around the value,
  // so the outermost object runs at depth 1.
  void value(int depth, Capture* capture) {
    switch (peek()) {
      case '{':
        object(depth + 1);
        return;
      case '[':
        array(depth + 1, capture);
        return;
      case '"': {
        std::string decoded;
        string(&decoded);
        if (capture) capture->push_back(std::move(decoded));
        return;
      }
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case 'n':
        literal("null");
        return;
      default:
        number();
    }
  }

  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) throw Unsure{};
    pos_ += word.size();
    out_ += word;
  }

  void number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // No digit is taken after a leading 0: of 012 only the 0 is written, and the caller then meets
    // 1 where a separator or the end must be and throws Unsure.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      throw Unsure{};
    }
    // Fractions, exponents and integers past 64 bits are read as doubles,
    // whose written form is the parser's business.
    if (peek() == '.' || peek() == 'e' || peek() == 'E') throw Unsure{};
    std::string_view token = text_.substr(start, pos_ - start);
    // An integer zero keeps no sign once parsed, so copying the token would differ from the parsed
    // and dumped form.
    if (token == "-0") {
      out_ += '0';
      return;
    }
    // The converted value is not used; the conversion only proves that the integer fits.
    // 18446744073709551615 passes and its digits are copied, while 18446744073709551616 is out of
    // range and goes to the parser.
    if (token[0] == '-') {
      std::int64_t v;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec != std::errc() || end != token.data() + token.size()) throw Unsure{};
    } else {
      std::uint64_t v;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec != std::errc() || end != token.data() + token.size()) throw Unsure{};
    }
    out_ += token;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) throw Unsure{};
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(text_[pos_ + i]);
      if (d < 0) throw Unsure{};
      v = v * 16 + static_cast<unsigned>(d);
    }
    pos_ += 4;
    return v;
  }

  // The writer's escapes: the two-letter ones it knows, \u00xx for the
  // other control characters, everything else as it stands.
  void write_escaped(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '\b': out_ += "\\b"; return;
      case '\t': out_ += "\\t"; return;
      case '\n': out_ += "\\n"; return;
      case '\f': out_ += "\\f"; return;
      case '\r': out_ += "\\r"; return;
      case '"': out_ += "\\\""; return;
      case '\\': out_ += "\\\\"; return;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
  }

  // Length of the well-formed UTF-8 sequence starting at pos_ (a lead byte
  // of 0x80 or more), or 0.
  std::size_t utf8_length() const {
    // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text gives length 0.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(pos_ + i < text_.size() ? text_[pos_ + i] : 0); };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
    // The narrower second-byte ranges keep out what UTF-8 forbids: after E0 and F0 overlong forms,
    // after ED the surrogates, after F4 anything above U+10FFFF. C0 and C1 could only start
    // overlong forms and fall through to 0.
    const unsigned char b = at(0);
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Reads a string at pos_, writes it in the writer's form and, when asked,
  // gives its decoded bytes.
  void string(std::string* decoded) {
    expect('"');
    out_ += '"';
    while (true) {
      // A run of characters written as they stand.
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        std::size_t n = utf8_length();
        if (n == 0) throw Unsure{};
        pos_ += n;
      }
      out_.append(text_.substr(run, pos_ - run));
      if (decoded) decoded->append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size()) throw Unsure{};
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        out_ += '"';
        return;
      }
      if (c != '\\') throw Unsure{};  // a raw control character
      ++pos_;
      std::uint32_t cp;
      switch (peek()) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          ++pos_;
          cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Unsure{};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") throw Unsure{};
            pos_ += 2;
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Unsure{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          --pos_;  // the switch's common step below
          break;
        }
        default:
          throw Unsure{};
      }
      ++pos_;
      if (cp < 0x20 || cp == '"' || cp == '\\') {
        write_escaped(static_cast<unsigned char>(cp));
        if (decoded) *decoded += static_cast<char>(cp);
      } else {
        std::size_t before = out_.size();
        append_utf8(out_, static_cast<char32_t>(cp));
        if (decoded) decoded->append(out_, before, std::string::npos);
      }
    }
  }

  void array(int depth, Capture* capture) {
    // This also bounds the recursion, since value, array and object call each other once per level
    // of nesting.
    if (depth > kMaxJsonDepth) throw Unsure{};
    expect('[');
    out_ += '[';
    skip_space();
    if (peek() == ']') {
      ++pos_;
      out_ += ']';
      return;
    }
    while (true) {
      skip_space();
      // Only the array's own string elements are a top-level member's texts.
      if (capture && peek() == '"') {
        std::string decoded;
        string(&decoded);
        capture->push_back(std::move(decoded));
      } else {
        value(depth, nullptr);
      }
      skip_space();
      // After a comma the loop must read another element, so a trailing comma as in [1,] reaches
      // number() with ] and throws Unsure.
      if (peek() == ',') {
        ++pos_;
        out_ += ',';
        continue;
      }
      expect(']');
      out_ += ']';
      return;
    }
  }

  void object(int depth) {
    if (depth > kMaxJsonDepth) throw Unsure{};
    expect('{');
    const std::size_t start = out_.size();
    out_ += '{';
    skip_space();
    if (peek() == '}') {
      ++pos_;
      out_ += '}';
      return;
    }
    struct Member {
      std::string key;
      // Offsets survive a reallocation of out_, which pointers would not. They also stay right
      // when a nested object is reordered, because that rewrites out_ only from the nested
      // object's own start.
      std::size_t begin, end;  // the member's written text in out_
    };
    std::vector<Member> members;
    // Top-level members the caller wants, by member index.
    std::vector<std::pair<std::size_t, Capture>> captured;
    while (true) {
      skip_space();
      Member m;
      m.begin = out_.size();
      string(&m.key);
      skip_space();
      expect(':');
      out_ += ':';
      skip_space();
      Capture* capture = nullptr;
      if (depth == 1 && wanted_) {
        for (std::size_t k = 0; k < wanted_->keys.size(); ++k) {
          if (wanted_->keys[k] == m.key) {
            captured.emplace_back(members.size(), Capture{});
            // This pointer holds until the next emplace_back on `captured`, which comes only after
            // value() below has finished with it.
            capture = &captured.back().second;
            break;
          }
        }
      }
      value(depth, capture);
      m.end = out_.size();
      members.push_back(std::move(m));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        out_ += ',';
        continue;
      }
      expect('}');
      out_ += '}';
      break;
    }

    // The parser keeps the last member of a key; the writer sorts by key.
    bool sorted = true;
    // The comparison is strict, so two equal keys side by side count as unsorted and reach the
    // step that drops duplicates.
    for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = members[i - 1].key < members[i].key;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    if (!sorted) {
      // Stability keeps equal keys in input order, so the last of each group is the one to keep.
      // {"b":1,"a":2,"b":3} sorts to indices 1, 0, 2; index 0 is skipped because the next has the
      // same key, leaving {"a":2,"b":3}.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
      std::vector<std::size_t> kept;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && members[order[i]].key == members[order[i + 1]].key) continue;
        kept.push_back(order[i]);
      }
      order = std::move(kept);
      std::string body = "{";
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) body += ',';
        body.append(out_, members[order[i]].begin, members[order[i]].end - members[order[i]].begin);
      }
      body += '}';
      // `start` lies before the opening brace, so the cut removes the brace too and `body` brings
      // its own.
      out_.resize(start);
      out_ += body;
    }
    if (depth == 1 && wanted_) {
      wanted_->found.assign(wanted_->keys.size(), {});
      // `order` now holds only the members that were kept, so texts captured for an overridden
      // duplicate are left out: {"a":"x","a":"y"} yields just y.
      for (std::size_t index : order) {
        for (auto& [member, texts] : captured) {
          if (member != index) continue;
          for (std::size_t k = 0; k < wanted_->keys.size(); ++k) {
            if (wanted_->keys[k] == members[index].key) wanted_->found[k] = std::move(texts);
          }
        }
      }
    }
  }

  std::string_view text_;
  WantedTexts* wanted_;
  std::size_t pos_ = 0;
  std::string out_;
};

// The same texts taken from a parsed value.
void wanted_from(const Json& value, WantedTexts& wanted) {
  wanted.found.assign(wanted.keys.size(), {});
  // A document that is not an object has no members, so every list stays empty.
  if (!value.is_object()) return;
  for (std::size_t k = 0; k < wanted.keys.size(); ++k) {
    auto it = value.find(wanted.keys[k]);
    if (it == value.end()) continue;
    if (it->is_string()) wanted.found[k].push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) wanted.found[k].push_back(e.get<std::string>());
      }
    }
  }
}

}  // namespace

std::string canonical_json(std::string_view text, WantedTexts* wanted) {
  // The rewriter fills `found` only at the end of a non-empty top-level object. For {}, an array
  // or a scalar, this line is what gives the caller one empty list per key.
  if (wanted) wanted->found.assign(wanted->keys.size(), {});
  try {
    return Rewriter(text, wanted).run();
  } catch (const Unsure&) {
    Json value = parse_json(text);
    if (wanted) wanted_from(value, *wanted);
    return dump_json(value);
  }
}

// The text is not checked, here or below: that it is in canonical form is the caller's promise,
// and the resulting value does not record which of the two functions made it.
Json raw_json(std::string canonical_text) { return raw_json_text(canonical_text); }

Json raw_json_text(std::string_view json_text) {
  return Json::binary(Json::binary_t::container_type(json_text.begin(), json_text.end()), kRawSubtype);
}

// Being binary is not enough: a binary value without a subtype, or with a different one, is
// ordinary data.
bool is_raw_json(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRawSubtype;
}

}  // namespace base
