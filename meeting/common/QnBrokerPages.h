// Where the broker's web service and the desktop-sharing proxies are asked
// things: every page path and proxy request path in one table, so that a
// caller names the page and never spells its path.
#pragma once

enum class QnPage {
  kSharedDesktopStart,
  kSharedDesktopHostRequest,
  kSharedDesktopJoin,
  kSharedDesktopLeave,
  kCheckConnection,
  kProxyList,
  kReportDiagnostics,
  kRecordHttpProxy,
  kPostLog,
  // Desktop-sharing proxy requests: printf formats that end in their own
  // line feed, so that the protocol token stands on a line of its own.
  kDsProxyHost,    // shared desktop id (%d), UserSID, threshold, hosting password
  kDsProxyJoin,    // UserSID, shared desktop id (%d)
  kDsProxyStatus,  // no arguments
  // What Netprobe sends to each listed desktop-sharing proxy.
  kDsProxyTest,
};

struct QnPageEntry {
  QnPage page;
  const char* path;
  // The query keys in the order the callers append them, for the reader.
  const char* keys;
};

// The whole table, in QnPage order.
extern const QnPageEntry kQnPages[];
extern const int kQnPageCount;

// The path of a page (for a broker page with its '?' when it takes a query).
const char* QnPagePath(QnPage page);

// The boundary of the multipart log upload.
extern const char kQnUploadBoundary[];
// The log upload's file name that stands for all log files.
extern const char kQnAllLogsName[];
