// COM automation types: result codes, GUIDs, IUnknown, BSTR, VARIANT, DATE
// and the standard VARIANT enumerator.
//
// The model reader speaks COM-style interfaces. These are our own small
// definitions with the values and rules of Windows, so that code written
// against them reads like, and behaves like, the Windows original. The names
// are the Windows ones and live at global scope like the Windows headers'
// (there is no Windows header here to clash with); helpers of our own are in
// namespace platform.
//
// Binary form: interfaces are C++ abstract classes whose virtual tables follow
// the g++ (Itanium) C++ ABI. The model-reader library and the converter are
// both built here with g++, so that ABI is the binding one between them; the
// calling convention is the platform's default one.
//
// Wide characters: OLECHAR is char16_t, so that wide texts are UTF-16 as on
// Windows (not the 32-bit wchar_t of Linux). Narrow texts are UTF-8;
// conversions put '?' where a character cannot be converted.
#pragma once
#include <cstdint>
#include <string>

// ---- result codes ---------------------------------------------------------

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// ---- GUIDs ----------------------------------------------------------------

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const GUID&;
using REFGUID = const GUID&;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
inline bool IsEqualIID(const GUID& a, const GUID& b) { return a == b; }

// {00000000-0000-0000-C000-000000000046}
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020404-0000-0000-C000-000000000046}
constexpr GUID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- IUnknown -------------------------------------------------------------

// The root of every interface. QueryInterface stores the asked interface,
// with one added reference, or null and E_NOINTERFACE; AddRef and Release
// return the new reference count (for information only).
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed by their last Release
};

// ---- BSTR -----------------------------------------------------------------

using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A BSTR points at its first character; the 32-bit byte length stands just
// before it and a 0 character just after the last one. A null BSTR is the
// empty text.
BSTR SysAllocString(const OLECHAR* text);  // null text gives null
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);  // null text: zero-filled
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);      // characters
uint32_t SysStringByteLen(BSTR text);  // bytes

// ---- VARIANT --------------------------------------------------------------

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;  // days since 1899-12-30 00:00; the fraction is the time of day

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// The layout is our own (no SAFEARRAY here): the type, three reserved
// words, and one value. Array and by-reference values are only ever passed
// through, never owned: VariantClear leaves what `byref` points at alone.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int8_t cVal;       // VT_I1
    uint8_t bVal;      // VT_UI1
    int16_t iVal;      // VT_I2
    uint16_t uiVal;    // VT_UI2
    int32_t lVal;      // VT_I4, VT_INT
    uint32_t ulVal;    // VT_UI4, VT_UINT
    int64_t llVal;     // VT_I8
    uint64_t ullVal;   // VT_UI8
    float fltVal;      // VT_R4
    double dblVal;     // VT_R8
    VARIANT_BOOL boolVal;  // VT_BOOL
    HRESULT scode;     // VT_ERROR
    DATE date;         // VT_DATE
    BSTR bstrVal;      // VT_BSTR (owned)
    IUnknown* punkVal; // VT_UNKNOWN, VT_DISPATCH (one reference owned)
    void* byref;       // any VT_BYREF or VT_ARRAY value (not owned)
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* value);  // VT_EMPTY
// Frees an owned text, releases an owned object, then VT_EMPTY. S_OK.
HRESULT VariantClear(VARIANT* value);
// Clears `target`, then copies `source` into it (a new text, an added
// reference). S_OK, or E_OUTOFMEMORY.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);

// ---- IEnumVARIANT ---------------------------------------------------------

// The standard VARIANT enumerator. Next fills up to `count` values and
// returns S_OK when it gave them all, S_FALSE when it gave fewer.
class IEnumVARIANT : public IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, VARIANT* values, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;

 protected:
  ~IEnumVARIANT() = default;
};

// ---- helpers of our own -----------------------------------------------------

namespace platform {

// Wide (UTF-16) and narrow (UTF-8) texts. What cannot be converted (a lone
// surrogate, a malformed byte sequence) becomes '?'.
std::string WideToNarrow(const OLECHAR* text);  // null gives ""
std::string WideToNarrow(const std::u16string& text);
std::u16string NarrowToWide(const std::string& text);
// A new BSTR holding the narrow text converted (never null: "" gives an
// empty BSTR). The caller frees it with SysFreeString.
BSTR AllocBstr(const std::string& text);
// The BSTR's text in UTF-8 (its length prefix decides, not a 0 character).
std::string BstrToNarrow(BSTR text);

// The calendar parts of a DATE.
struct DateTimeParts {
  int year = 0;
  int month = 0;        // 1..12
  int day = 0;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;
  int second = 0;
  int day_of_week = 0;  // 0 Sunday .. 6 Saturday
};
// False when the DATE is no calendar time: not a number, or outside
// 1 January 100 .. 31 December 9999. The time is rounded to the second.
bool DateToParts(DATE date, DateTimeParts* parts);
// False when a part is out of range (month 1..12, day within the month,
// hour 0..23, minute and second 0..59, year 100..9999).
bool PartsToDate(const DateTimeParts& parts, DATE* date);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and its reverse
// (the braces optional, either case); false on a malformed text.
std::string GuidToString(const GUID& guid);
bool GuidFromString(const std::string& text, GUID* guid);

}  // namespace platform
