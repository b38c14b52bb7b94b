// Compiled once per library: QN_VARIANT_DESKBRIDGE or QN_VARIANT_NETPROBE.
#include "meeting/common/QnBuildVariant.h"

#if defined(QN_VARIANT_DESKBRIDGE) == defined(QN_VARIANT_NETPROBE)
#error "define exactly one of QN_VARIANT_DESKBRIDGE and QN_VARIANT_NETPROBE"
#endif

#ifdef QN_VARIANT_DESKBRIDGE
// A const at namespace scope has internal linkage by default; extern lets other source files refer
// to it. The values follow the order of the struct's fields.
extern const QnBuildVariant kQnBuildVariant = {"Deskbridge", "3.8.3", true, false, false, true};
#else
extern const QnBuildVariant kQnBuildVariant = {"Netprobe", "3.6.0", false, true, true, false};
#endif
