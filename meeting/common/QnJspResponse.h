// One reply of the broker's web service: a status-code line, two further
// header lines and one line of details (key=value pairs joined by '&'). The
// reply keeps its own copy of the text and splits it in place.
#pragma once

class QnTextStream;

class QnJspResponse {
 public:
  QnJspResponse();
  ~QnJspResponse();
  QnJspResponse(const QnJspResponse&) = delete;
  QnJspResponse& operator=(const QnJspResponse&) = delete;

  // 0 when the stream holds a broker reply, -1 otherwise (also for a stream
  // into which nothing was written).
  int BuildResponse(const QnTextStream* stream);
  void ParseDetails();
  // The value of the first key that equals `key` (case-sensitive); null when
  // none matches or the key has no value.
  char* GetDetails(const char* key);
  bool IsStatusOk() const;
  char* GetStatusCode() const { return m_pStatusCode; }
  int GetPairCount() const { return m_nPairs; }

 private:
  void Reset();

  char* m_pText;
  char* m_pStatusCode;
  char* m_pHeader2;
  char* m_pHeader3;
  char* m_pDetails;
  int m_nPairs;
  int m_nDetailsLength;
  char** m_ppKeys;
  char** m_ppValues;
};
