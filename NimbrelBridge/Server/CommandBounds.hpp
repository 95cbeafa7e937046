#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::bridge {

// What a command may name before anything reads it further: every part of its path and its
// request id are at most `PlainCommand::maxRequestIdBytes` long (the book keeps what they name).
// The request id is judged on the raw body, by a scan that stops once the id is seen to be too
// long, before the body is parsed; an id written with escapes that only decodes too long is
// left to the parse.
namespace CommandBounds {

bool pathWithin(const std::vector<std::string>& parts);
// A live command's path with its query is at most as long as a request's head may be, as
// over HTTP; judged before the path is split or decoded.
bool targetWithin(std::string_view target);
bool requestIdWithin(std::string_view body);

}  // namespace CommandBounds

}  // namespace nimbrel::bridge
