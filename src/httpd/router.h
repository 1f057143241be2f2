#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "httpd/message.h"

namespace httpd {

// The route table and the answers for requests that reach no handler. Routes are added before
// serving starts; route() may then be called from several threads at once.
class Router {
 public:
  // Every method on exactly this path goes to the handler.
  void handle(std::string path, Handler handler);
  // GET and HEAD on exactly this path go to the handler; other methods are answered 405.
  void handleGetHead(std::string path, Handler handler);

  // Answers a request, in this order: the target "*"; a path that is not canonical (301 to the
  // cleaned path, query kept); a route with that path and method; 405 for a route's path with
  // another method; 404. A later registration of a path replaces the earlier one.
  void route(const Request& request, Response& response) const;

 private:
  struct Route {
    Handler handler;
    bool getHeadOnly = false;
    bool asSent = false;  // a target equal to the path needs no parsing to reach it
  };
  static void answer(const Route& route, const Request& request, Response& response);
  std::map<std::string, Route, std::less<>> routes_;
};

// The plain-text error answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, and the message and a line feed as body.
void errorAnswer(Response& response, unsigned status, std::string_view message);

// The answer to a request the server cannot make sense of, after which the connection closes:
// the status, plain text, "Connection: close", and the status and its reason as body
// ("400 Bad Request").
void closingAnswer(Response& response, unsigned status);

}  // namespace httpd
