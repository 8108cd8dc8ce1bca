// A request head as it is being read: Beast's parser and the bytes read past
// the head, kept together so the body can be read later by another thread.
#pragma once

#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace bridge {

// Room for every bridge header, including a work title of 8 KiB written out
// in percent-encoding; a longer head is refused whole.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

struct Incoming {
  Incoming() {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route bounds its own body
  }
  boost::beast::flat_buffer buffer;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
};

}  // namespace bridge
