// What differs between the two libraries built on the shared module code.
// The library links one of the two variant objects (meeting_common_deskbridge
// or meeting_common_netprobe), which defines kQnBuildVariant.
#pragma once

struct QnBuildVariant {
  const char* library;             // "Deskbridge" or "Netprobe"
  const char* user_agent_version;  // version in the User-Agent line
  bool proxy_override;             // "ProxyOverride" may turn the browser's proxy off
  bool error_echo_to_main_log;     // LogError also writes to the main log
  bool blank_line_without_creds;   // requests without proxy credentials carry a line of one blank
  bool direct_tls_without_https_proxy;  // TLS goes direct when no HTTPS proxy host is set
};

extern const QnBuildVariant kQnBuildVariant;
