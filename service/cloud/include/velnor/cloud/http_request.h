// The service's web exchanges: one HttpRequest per exchange over one libcurl easy handle,
// and HttpDownload, which streams a GET response into a file.
//
// Every exchange is HTTPS only, with the peer's certificate chain and host name verified
// against the configured CA file or, when none is set, the system trust store. Every
// exchange is bounded: a connect time-out, a low-speed time-out (the transfer ends when
// fewer than lowSpeedBytes arrive per second for lowSpeedTime), a total time-out and a cap
// on the bytes of the answer. An exchange succeeds only when the transfer finished and the
// status is 2xx (Succeeded()).
//
// After each send the request object is reset for the next exchange: request headers, form
// parts and the output file are dropped; the URL and the limits stay.
//
// Threads: one thread per object at a time; objects share nothing but libcurl's one-time
// global initialisation, which is thread-safe here. Failure: sends return false and leave
// the response code at -1 when no answer arrived; nothing throws but allocation failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrin::Net {

// Where the server certificate's chain must lead.
struct TlsSettings {
    std::string caFile;  // PEM file of trusted authorities; empty: the system trust store
};

// The bounds of one exchange.
struct TransferLimits {
    std::chrono::seconds connectTimeout{20};
    std::chrono::seconds totalTimeout{25};  // the whole exchange; 0 means none
    int64_t lowSpeedBytes = 1;              // bytes per second...
    std::chrono::seconds lowSpeedTime{20};  // ...below which for this long the exchange ends
    uint64_t maxBodyBytes = uint64_t{1} << 20;
    // Asked while the transfer runs; true ends it (a stop of the service).
    std::function<bool()> cancelled;
};

// (done, total, last reported percentage, explicit percentage) -> the new last percentage.
using ProgressCallback = std::function<double(uint64_t, uint64_t, double, double)>;

class HttpRequest {
  public:
    explicit HttpRequest(TlsSettings tls = {}, TransferLimits limits = {});
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    void SetUrl(const std::string& url);
    // The total time-out in whole seconds.
    void SetTimeout(int seconds);
    void SetLimits(TransferLimits limits);
    // Appends a request header; an existing one of the same name stays.
    void SetHeader(const std::string& name, const std::string& value);
    // The first request header of exactly that name, else an empty pair.
    std::pair<std::string, std::string> FindHeader(const std::string& name) const;
    // "POST", "GET", another verb; false when no method text was set.
    void SetMethodText(std::string method) { methodText_ = std::move(method); }

    // POST of a JSON body ("Accept" and "Content-Type" added unless present).
    bool SendJson(const std::string& body);
    // GET, the body kept in memory; sets the URL first when url is not empty.
    bool Get(const std::string& url = {});
    void AddFilePart(const std::string& name, const std::string& filePath,
                     const std::string& shownName, const std::string& contentType);
    // A file part read from an open descriptor (from offset 0, size bytes, with pread); the
    // descriptor stays the caller's and must stay open until the send returns.
    void AddDescriptorPart(const std::string& name, int fd, uint64_t size,
                           const std::string& shownName, const std::string& contentType);
    void AddTextPart(const std::string& name, const std::string& value);
    // multipart/form-data POST; false without any traffic when a file part cannot be opened.
    bool SendMultipart();
    // GET into the file at path: the body is written to a temporary name beside it,
    // renamed to path only when the exchange succeeded and removed otherwise.
    bool DownloadTo(const std::string& path);

    // The HTTP status of the last exchange, -1 when no answer arrived.
    int32_t GetResponseCode() const { return responseCode_; }
    bool IsSuccess() const { return responseCode_ >= 200 && responseCode_ <= 299; }
    // The transfer finished (libcurl's result 0) and the status is 2xx.
    bool Succeeded() const { return transferResult_ == 0 && IsSuccess(); }
    int TransferResult() const { return transferResult_; }
    // True when the last exchange ended because the answer passed maxBodyBytes.
    bool BodyCapExceeded() const { return capExceeded_; }
    const std::string& ResponseBody() const { return body_; }
    std::u16string GetResponseText() const;
    const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const {
        return responseHeaders_;
    }
    std::string Escape(std::string_view text) const;

  private:
    struct Part {
        bool isFile = false;
        std::string name, value, shownName, contentType;
        int fd = -1;  // a descriptor part when not -1
        uint64_t size = 0;
    };
    static size_t WriteBody(char* data, size_t size, size_t count, void* self);
    static size_t WriteHeader(char* data, size_t size, size_t count, void* self);
    static int Progress(void* self, int64_t, int64_t, int64_t, int64_t);
    void ApplyLimits();
    void* ApplyHeaders();  // the curl_slist, freed by Finish
    bool Perform(void* headerList);
    void Finish(void* headerList);
    void ParseHeaders();

    void* handle_ = nullptr;  // CURL*
    TlsSettings tls_;
    TransferLimits limits_;
    std::string url_, methodText_;
    std::vector<Part> parts_;
    std::vector<std::pair<std::string, std::string>> requestHeaders_, responseHeaders_;
    std::string body_, headerText_;
    std::string outputPath_;
    int outputFd_ = -1;
    uint64_t received_ = 0;
    bool capExceeded_ = false;
    bool writeFailed_ = false;
    int transferResult_ = -1;
    int32_t responseCode_ = -1;
    char errorText_[256] = {};
};

// One download: the exchange runs to its end on the calling thread, so the future is ready
// when Run returns. Its value is true only when the file was written whole from a 2xx answer.
class HttpDownload {
  public:
    static std::future<bool> Run(const std::u16string& url, const std::u16string& filePath,
                                 ProgressCallback progress, double initialProgress,
                                 const TlsSettings& tls, const TransferLimits& limits);
};

}  // namespace Kestrin::Net
