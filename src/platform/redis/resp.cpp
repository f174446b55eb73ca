#include "redis/resp.hpp"

#include <algorithm>
#include <charconv>

#include "redis/error.hpp"

namespace qv::redis {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;  // a header line never gets long

std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) throw parse_error("bad length or integer");
  return v;
}

Reply::Type aggregate_type(char tag) {
  switch (tag) {
    case '*': return Reply::Type::Array;
    case '~': return Reply::Type::Set;
    case '>': return Reply::Type::Push;
    default: return Reply::Type::Map;
  }
}

}  // namespace

void ReplyReader::append(std::string_view bytes) {
  // Taken bytes are dropped once they are half the buffer: each byte moves
  // a bounded number of times.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
  }
  buf_.append(bytes);
}

void ReplyReader::reset() {
  buf_.clear();
  pos_ = 0;
  scanned_ = 0;
  stack_.clear();
  blob_.reset();
}

std::optional<Reply> ReplyReader::next() {
  for (;;) {
    Reply value;
    if (blob_) {
      const std::size_t len = blob_->length;
      if (buf_.size() - pos_ < len + 2) return std::nullopt;
      if (buf_.compare(pos_ + len, 2, "\r\n") != 0) throw parse_error("bulk string not ended by CRLF");
      const char tag = blob_->tag;
      value.type = tag == '$' ? Reply::Type::Bulk : tag == '!' ? Reply::Type::Error : Reply::Type::Verbatim;
      // Verbatim strings start with a three-letter format and a colon.
      if (tag == '=') {
        if (len >= 4) value.text.assign(buf_, pos_ + 4, len - 4);
      } else {
        value.text.assign(buf_, pos_, len);
      }
      pos_ += len + 2;
      scanned_ = pos_;
      blob_.reset();
    } else {
      if (stack_.size() > kMaxDepth) throw parse_error("nesting too deep");
      if (pos_ >= buf_.size()) return std::nullopt;
      const std::size_t from = std::max(scanned_, pos_ + 1);
      const std::size_t end = buf_.find("\r\n", from);
      if (end == std::string::npos) {
        if (buf_.size() - (pos_ + 1) > kMaxLine) throw parse_error("line too long");
        // A CR at the very end may yet be followed by its LF.
        scanned_ = std::max(pos_ + 1, buf_.size() - 1);
        return std::nullopt;
      }
      const char tag = buf_[pos_];
      const std::string_view l = std::string_view(buf_).substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 2;
      scanned_ = pos_;
      switch (tag) {
        case '+':
          value.type = Reply::Type::Status;
          value.text = std::string(l);
          break;
        case '-':
          value.type = Reply::Type::Error;
          value.text = std::string(l);
          break;
        case ':':
          value.type = Reply::Type::Integer;
          value.integer = number(l);
          break;
        case '_':
          break;
        case ',':
          value.type = Reply::Type::Double;
          value.text = std::string(l);
          break;
        case '(':
          value.type = Reply::Type::BigNumber;
          value.text = std::string(l);
          break;
        case '#':
          if (l != "t" && l != "f") throw parse_error("bad boolean");
          value.type = Reply::Type::Boolean;
          value.integer = l == "t";
          break;
        case '$':
        case '!':
        case '=': {
          const std::int64_t n = number(l);
          if (tag == '$' && n == -1) break;  // RESP2 nil
          if (n < 0) throw parse_error("negative length");
          if (static_cast<std::uint64_t>(n) > kMaxBulk) throw parse_error("bulk string over 512 MiB");
          blob_ = Blob{tag, static_cast<std::size_t>(n)};
          continue;
        }
        case '*':
        case '~':
        case '>':
        case '%':
        case '|': {
          const std::int64_t n = number(l);
          if (tag == '*' && n == -1) break;  // RESP2 nil array
          if (n < 0) throw parse_error("negative length");
          if (static_cast<std::uint64_t>(n) > kMaxElements) throw parse_error("aggregate over a million elements");
          const bool pairs = tag == '%' || tag == '|';
          Frame f;
          f.reply.type = aggregate_type(tag);
          f.remaining = static_cast<std::uint64_t>(n) * (pairs ? 2 : 1);
          f.attribute = tag == '|';
          if (f.remaining == 0) {
            if (f.attribute) continue;  // attributes precede the reply they describe
            value = std::move(f.reply);
            break;
          }
          // Reserve no more than a little: the count is the peer's word only.
          f.reply.elements.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(f.remaining, 1024)));
          stack_.push_back(std::move(f));
          continue;
        }
        default:
          throw parse_error("unknown reply type");
      }
    }
    // A finished value completes its parent, which may complete its own.
    bool more = false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.reply.elements.push_back(std::move(value));
      if (--top.remaining > 0) {
        more = true;
        break;
      }
      Frame done = std::move(top);
      stack_.pop_back();
      if (done.attribute) {
        more = true;
        break;
      }
      value = std::move(done.reply);
    }
    if (!more) return value;
  }
}

std::optional<Reply> parse_reply(std::string_view data, std::size_t& consumed) {
  ReplyReader r;
  r.append(data);
  std::optional<Reply> out = r.next();
  if (out) consumed = r.position();
  return out;
}

std::string encode_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

}  // namespace qv::redis
