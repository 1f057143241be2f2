#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

#include "httpd/message.h"

namespace httpd {

// The reason phrase of a status code, "" for a code without one.
std::string_view reasonPhrase(unsigned status);

// The status an answer goes out with: the handler's, or 500 for one outside 100..999.
unsigned sentStatus(unsigned status);

// Whether an answer with this status carries a body: not 1xx, 204 or 304.
bool statusHasBody(unsigned status);

// A time as the Date header writes it, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Room for the longest text httpDate writes.
using HttpDateRoom = std::array<char, 48>;
// The same in room, without asking for memory; the view is into room.
std::string_view httpDate(std::time_t t, HttpDateRoom& room);

// Whether a handler's "Connection" header asks to close the connection after the answer.
bool wantsClose(const Response& response);

// The status line and header lines of an answer, through the empty line. The handler's headers
// come first, in order (lines with a bad name are dropped, line breaks in values become spaces;
// its Connection, Content-Length and Transfer-Encoding lines are replaced by the server's own),
// then Connection ("close" when closing, "keep-alive" to keep an HTTP/1.0 connection), Date and
// Content-Length: the body's size, also for HEAD, except that a HEAD answer whose handler left
// the body empty gets none, since the length of the GET body is not known. The status is
// sentStatus(response.status).
std::string responseHead(const Response& response, int requestVersion, bool headRequest, bool close,
                         std::string_view date);
// The same into out, replacing what it held but keeping its room.
void writeResponseHead(std::string& out, const Response& response, int requestVersion,
                       bool headRequest, bool close, std::string_view date);

}  // namespace httpd
