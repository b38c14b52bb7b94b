// The answers the diagnostics host makes itself, for the requests on which
// the module wrote no page of its own: so that every request gets an
// answer, as from any web host.
#pragma once
#include <string>

#include "standins/netprobe_host/QnDiagRequest.h"

struct QnDiagAnswer {
  std::string bytes;   // the whole HTTP answer
  std::string reason;  // what went wrong, for the console; empty when nothing did
};

// The answer for a request on which the module wrote no page. The help
// reply (which names the help file) becomes a redirect to its target, or
// without one a small page naming the file. Otherwise an error page names
// the reason: 404 when the query names an operation the module does not
// know, 500 for any other: `problem` (why the module could not be run at
// all), operations that write no page, the template folder or a template
// that the page needs missing from the working folder (the current folder),
// a broker that lists no proxies to test; the module's reply, when it gave
// one that is no help reply, is shown. `reply` may be null.
QnDiagAnswer QnDiagAnswerWithoutPage(const std::string& query, const char* reply,
                                     const std::string& problem = "");

// The folder of the page templates in the working folder ("vclient").
std::string QnDiagTemplateFolder();

// An error page: "HTTP/1.0 <status>", the header lines `headers` (each
// ending CR LF), and a page that shows the reason.
QnDiagAnswer QnDiagErrorPage(const std::string& status, const std::string& reason,
                             const std::string& headers = "");

// The answer to a request that is not for the host's page, which runs
// nothing: 405 with "Allow: GET" for a method other than GET, 404 for
// another path, 400 for a request line that cannot be read; each a small
// page that names the reason, and for HEAD its head alone.
QnDiagAnswer QnDiagRefusal(const QnDiagRequest& request);
