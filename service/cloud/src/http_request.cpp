#include "velnor/cloud/http_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "kestrin/encoding.h"
#include "platform/text.h"

namespace Kestrin::Net {
namespace {

CURL* Handle(void* handle) { return static_cast<CURL*>(handle); }

void GlobalInit() {
    // curl_global_init is not thread-safe itself; once_flag makes the first call the only one.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string Trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HttpRequest::HttpRequest(TlsSettings tls, TransferLimits limits)
    : tls_(std::move(tls)), limits_(std::move(limits)) {
    GlobalInit();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw std::bad_alloc();
    CURL* h = Handle(handle_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpRequest::WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpRequest::WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_);
    // The peer is always verified: its chain against the configured authorities or the
    // system store, and its name against the URL's host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 0x8000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpRequest::Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    ApplyLimits();
}

HttpRequest::~HttpRequest() {
    curl_easy_setopt(Handle(handle_), CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_cleanup(Handle(handle_));
    if (outputFd_ >= 0) ::close(outputFd_);
}

void HttpRequest::ApplyLimits() {
    CURL* h = Handle(handle_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits_.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits_.lowSpeedBytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count()));
    // An announced length over the cap is refused before any body byte; the write
    // callback holds the cap for answers without one.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(limits_.maxBodyBytes, INT64_MAX)));
}

void HttpRequest::SetUrl(const std::string& url) {
    url_ = url;
    curl_easy_setopt(Handle(handle_), CURLOPT_URL, url_.c_str());
}

void HttpRequest::SetTimeout(int seconds) {
    limits_.totalTimeout = std::chrono::seconds(seconds);
    ApplyLimits();
}

void HttpRequest::SetLimits(TransferLimits limits) {
    limits_ = std::move(limits);
    ApplyLimits();
}

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
    requestHeaders_.emplace_back(name, value);
}

std::pair<std::string, std::string> HttpRequest::FindHeader(const std::string& name) const {
    for (const auto& header : requestHeaders_)
        if (header.first == name) return header;
    return {};
}

size_t HttpRequest::WriteBody(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    const size_t bytes = size * count;
    if (request->received_ + bytes > request->limits_.maxBodyBytes) {
        request->capExceeded_ = true;
        return 0;
    }
    request->received_ += bytes;
    if (!request->outputPath_.empty()) {
        if (request->outputFd_ < 0) {
            const std::string temporary = request->outputPath_ + ".download";
            ::unlink(temporary.c_str());
            request->outputFd_ = ::open(temporary.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (request->outputFd_ < 0) {
                request->writeFailed_ = true;
                return 0;
            }
        }
        if (!WriteAll(request->outputFd_, data, bytes)) {
            request->writeFailed_ = true;
            return 0;
        }
        return bytes;
    }
    request->body_.append(data, bytes);
    return bytes;
}

size_t HttpRequest::WriteHeader(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    const size_t bytes = size * count;
    // Headers count against the same cap, so an endless header stream ends too.
    if (request->headerText_.size() + bytes > request->limits_.maxBodyBytes) {
        request->capExceeded_ = true;
        return 0;
    }
    request->headerText_.append(data, bytes);
    return bytes;
}

int HttpRequest::Progress(void* self, int64_t, int64_t, int64_t, int64_t) {
    auto* request = static_cast<HttpRequest*>(self);
    return request->limits_.cancelled && request->limits_.cancelled() ? 1 : 0;
}

void* HttpRequest::ApplyHeaders() {
    // "Expect" with nothing after the colon keeps libcurl from sending its own, so bodies
    // go out without the 100-continue round trip.
    requestHeaders_.emplace_back("Expect", "");
    responseHeaders_.clear();
    body_.clear();
    headerText_.clear();
    received_ = 0;
    capExceeded_ = false;
    writeFailed_ = false;
    responseCode_ = -1;
    transferResult_ = -1;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : requestHeaders_) {
        const std::string line = value == "\n" ? name + ";" + value : name + ": " + value;
        // A header with an empty value is written "Name:" so libcurl removes its own.
        list = curl_slist_append(list, value.empty() ? (name + ":").c_str() : line.c_str());
    }
    curl_easy_setopt(Handle(handle_), CURLOPT_HTTPHEADER, list);
    // The method: POST, GET or PUT by name; any other text as a custom verb.
    CURL* h = Handle(handle_);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    return list;
}

bool HttpRequest::Perform(void* headerList) {
    CURL* h = Handle(handle_);
    transferResult_ = static_cast<int>(curl_easy_perform(h));
    long code = -1;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) code = -1;
    responseCode_ = static_cast<int32_t>(code);
    if (writeFailed_ && transferResult_ == CURLE_OK) transferResult_ = CURLE_WRITE_ERROR;
    ParseHeaders();
    Finish(headerList);
    return transferResult_ == CURLE_OK;
}

void HttpRequest::Finish(void* headerList) {
    CURL* h = Handle(handle_);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(static_cast<curl_slist*>(headerList));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    requestHeaders_.clear();
    parts_.clear();
    methodText_.clear();
    if (outputFd_ >= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
    }
    outputPath_.clear();
}

void HttpRequest::ParseHeaders() {
    size_t start = 0;
    while (start < headerText_.size()) {
        size_t end = headerText_.find('\n', start);
        if (end == std::string::npos) end = headerText_.size();
        const std::string_view line(headerText_.data() + start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        size_t rest = colon;
        while (rest < line.size() && line[rest] == ':') ++rest;
        if (rest >= line.size()) continue;
        std::string name = Trim(line.substr(0, colon)), value = Trim(line.substr(rest));
        if (name.empty() || value.empty()) continue;
        responseHeaders_.emplace_back(std::move(name), std::move(value));
    }
}

bool HttpRequest::SendJson(const std::string& body) {
    if (!body.empty()) {
        if (FindHeader("Accept").first.empty()) SetHeader("Accept", "application/json");
        if (FindHeader("Content-Type").first.empty())
            SetHeader("Content-Type", "application/json; charset=utf-8");
    }
    std::string sent = body;
    if (sent.empty()) {
        for (const Part& part : parts_)
            if (!part.isFile) sent += Escape(part.name) + "=" + Escape(part.value) + "&";
    }
    void* list = ApplyHeaders();
    CURL* h = Handle(handle_);
    if (methodText_.empty() || methodText_ == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText_.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, sent.c_str());
    return Perform(list);
}

bool HttpRequest::Get(const std::string& url) {
    if (!url.empty()) SetUrl(url);
    void* list = ApplyHeaders();
    curl_easy_setopt(Handle(handle_), CURLOPT_HTTPGET, 1L);
    return Perform(list);
}

bool HttpRequest::DownloadTo(const std::string& path) {
    outputPath_ = path;
    const std::string temporary = path + ".download";
    void* list = ApplyHeaders();
    curl_easy_setopt(Handle(handle_), CURLOPT_HTTPGET, 1L);
    Perform(list);  // closes the file
    // Only a whole 2xx answer becomes the file; an error page or a cut transfer does not.
    if (Succeeded() && received_ > 0 && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    if (transferResult_ == CURLE_OK && IsSuccess() && received_ == 0) transferResult_ = -1;
    return false;
}

void HttpRequest::AddFilePart(const std::string& name, const std::string& filePath,
                              const std::string& shownName, const std::string& contentType) {
    parts_.push_back({true, name, filePath, shownName, contentType});
}

void HttpRequest::AddDescriptorPart(const std::string& name, int fd, uint64_t size,
                                    const std::string& shownName,
                                    const std::string& contentType) {
    parts_.push_back({true, name, {}, shownName, contentType, fd, size});
}

void HttpRequest::AddTextPart(const std::string& name, const std::string& value) {
    parts_.push_back({false, name, value, {}, {}});
}

namespace {

// Where a descriptor part's reader stands.
struct DescriptorReader {
    int fd = -1;
    uint64_t size = 0;
    uint64_t offset = 0;
};

size_t ReadDescriptor(char* buffer, size_t size, size_t count, void* arg) {
    auto* reader = static_cast<DescriptorReader*>(arg);
    const uint64_t left = reader->size - reader->offset;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{size} * count));
    if (wanted == 0) return 0;
    ssize_t got;
    do {
        got = ::pread(reader->fd, buffer, wanted, static_cast<off_t>(reader->offset));
    } while (got < 0 && errno == EINTR);
    // A file that shrank under the send cannot fill the announced length: end the exchange.
    if (got <= 0) return CURL_READFUNC_ABORT;
    reader->offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

int SeekDescriptor(void* arg, curl_off_t offset, int origin) {
    auto* reader = static_cast<DescriptorReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > reader->size)
        return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

bool HttpRequest::SendMultipart() {
    // Every file must open before anything is sent.
    for (const Part& part : parts_) {
        if (!part.isFile || part.fd >= 0) continue;
        const int fd = ::open(part.value.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            requestHeaders_.clear();
            parts_.clear();
            return false;
        }
        ::close(fd);
    }
    CURL* h = Handle(handle_);
    curl_mime* form = curl_mime_init(h);
    std::vector<DescriptorReader> readers;
    readers.reserve(parts_.size());
    for (const Part& part : parts_) {
        curl_mimepart* field = curl_mime_addpart(form);
        curl_mime_name(field, part.name.c_str());
        if (part.isFile && part.fd >= 0) {
            readers.push_back({part.fd, part.size, 0});
            curl_mime_data_cb(field, static_cast<curl_off_t>(part.size), ReadDescriptor,
                              SeekDescriptor, nullptr, &readers.back());
            curl_mime_filename(field, part.shownName.c_str());
            if (!part.contentType.empty()) curl_mime_type(field, part.contentType.c_str());
        } else if (part.isFile) {
            curl_mime_filedata(field, part.value.c_str());
            curl_mime_filename(field, part.shownName.c_str());
            if (!part.contentType.empty()) curl_mime_type(field, part.contentType.c_str());
        } else {
            curl_mime_data(field, part.value.c_str(), CURL_ZERO_TERMINATED);
        }
    }
    void* list = ApplyHeaders();
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    const bool sent = Perform(list);
    curl_mime_free(form);
    return sent;
}

std::u16string HttpRequest::GetResponseText() const {
    return Kestrin::Encoding::FromUtf8Trimmed(body_);
}

std::string HttpRequest::Escape(std::string_view text) const {
    char* escaped =
        curl_easy_escape(Handle(handle_), text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return {};
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// The update run reports its own progress events; the transfer does not report bytes.
std::future<bool> HttpDownload::Run(const std::u16string& url, const std::u16string& filePath,
                                    ProgressCallback /*progress*/, double /*initialProgress*/,
                                    const TlsSettings& tls, const TransferLimits& limits) {
    std::promise<bool> done;
    try {
        HttpRequest request(tls, limits);
        request.SetUrl(platform::ToUtf8(url));
        done.set_value(request.DownloadTo(platform::ToUtf8(filePath)));
    } catch (const std::exception&) {
        done.set_value(false);
    }
    return done.get_future();
}

}  // namespace Kestrin::Net
