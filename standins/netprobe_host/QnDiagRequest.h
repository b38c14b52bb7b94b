// What a request asks of the diagnostics host, read from its request line.
// The host has one page, "/": asked for with GET, with a query or without
// one, it hands the query to the module. The module's default operation is
// a whole connectivity test, so nothing else may run it: a browser asks for
// "/favicon.ico" beside every page, and HEAD and OPTIONS requests come from
// link checkers and from browsers' probes. The host answers those itself.
#pragma once
#include <string>

struct QnDiagRequest {
  enum class Ask {
    kPage,         // GET of "/": the module runs on the query
    kMalformed,    // no request line of the form "METHOD target HTTP/x"
    kOtherMethod,  // a method other than GET
    kOtherPath,    // GET of a path other than "/"
  };
  Ask ask = Ask::kMalformed;
  std::string line;  // the request line, without its line end
  std::string method;
  // The target's path ("/" for an absolute target without one), and the
  // text after its '?' ("" without one).
  std::string path;
  std::string query;
};

// Reads the request line at the start of `head`. The target is a path
// ("/?operation=http") or, as a proxy passes it on, an absolute "http://"
// address ("http://127.0.0.1:8080/?operation=http").
QnDiagRequest QnDiagReadRequest(const std::string& head);
