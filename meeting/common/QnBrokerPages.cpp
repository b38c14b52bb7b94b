/*
 * Maps each QnPage value to the request path sent to the broker or to a desktop-sharing proxy. The
 * enum value is used directly as the row index, so the rows must stay in the order of the enum,
 * and a new page needs its row at the same place. The keys column is not used by the lookup.
 */
#include "meeting/common/QnBrokerPages.h"

// "the five identifiers": userSID, deviceSID, domainSID, vendorSID and
// brokerSID, in that order.
const QnPageEntry kQnPages[] = {
    {QnPage::kSharedDesktopStart, "/omno/SharedDesktopStart.jsp?",
     "the five identifiers, shareddesktopname, port"},
    {QnPage::kSharedDesktopHostRequest, "/omno/SharedDesktopHostRequest.jsp?",
     "the five identifiers, alias"},
    {QnPage::kSharedDesktopJoin, "/omno/SharedDesktopJoin.jsp?",
     "the five identifiers, alias, shareddesktopname"},
    {QnPage::kSharedDesktopLeave, "/omno/SharedDesktopLeave.jsp?",
     "the five identifiers, alias, shareddesktopname, shareddesktopsid"},
    {QnPage::kCheckConnection, "/omno/CheckConnection.jsp?", ""},
    {QnPage::kProxyList, "/omno/ProxyList.jsp?", "domainSID, vendorSID, brokerSID, appSID"},
    {QnPage::kReportDiagnostics, "/omno/ReportDiagnostics.jsp?",
     "domainSID, vendorSID, brokerSID, ipAddress, result; optional deviceSID, "
     "clientIncidentLID, querySID, targetDeviceSID, operation"},
    {QnPage::kRecordHttpProxy, "/omno/RecordHttpProxy.jsp?",
     "deviceUID, domainSID, vendorSID, brokerSID, port, securePort, ipAddress, proxyID, "
     "proxy_is_socks; optional deviceSID; retcode; credType"},
    {QnPage::kPostLog, "/omno/PostLog.jsp",
     "multipart: domainSID, vendorSID, brokerSID, deviceSID or deviceUID, omnoFile"},
    {QnPage::kDsProxyHost,
     "/VzDsProxy?operation=host&shareddesktopSID=%d&userSID=%s&threshold=%s&tok=%s\n",
     "shareddesktopSID, userSID, threshold, tok"},
    {QnPage::kDsProxyJoin, "/VzDsProxy?operation=join&userSID=%s&shareddesktopSID=%d\n",
     "userSID, shareddesktopSID"},
    {QnPage::kDsProxyStatus, "/VzDsProxy?operation=status\n", ""},
    {QnPage::kDsProxyTest, "/testproxy", ""},
};

const int kQnPageCount = static_cast<int>(sizeof kQnPages / sizeof kQnPages[0]);

// The row's own page field is not compared. For example, kPostLog has the value 8 and gives row 8,
// "/omno/PostLog.jsp". A value outside the table gives an empty text, not null.
const char* QnPagePath(QnPage page) {
  int i = static_cast<int>(page);
  if (i < 0 || i >= kQnPageCount) return "";
  return kQnPages[i].path;
}

const char kQnUploadBoundary[] = "------------~!#~!#~!#~!#";
const char kQnAllLogsName[] = "_Vz_Logs.log";
