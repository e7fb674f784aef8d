#include "core/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <exception>
#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"


namespace core::http {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG("korvane-agent.http");

// How many certificates `pem` holds, read the way libcurl's OpenSSL backend reads an in-memory
// bundle: one malformed block makes the whole bundle unusable, so it counts as none.
std::size_t count_certificates(const std::string& pem) {
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return 0;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return 0;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The failure stays in this thread's OpenSSL error queue otherwise, where the next TLS
    // handshake on this thread would find it and report it as its own.
    ERR_clear_error();
    if (infos == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) {
            ++count;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return count;
}

std::mutex g_trust_mutex;
std::shared_ptr<const Trust> g_trust;  // guarded by g_trust_mutex

std::shared_ptr<const Trust> load_process_trust() {
    auto trust = std::make_shared<const Trust>(load_trust(env("KORVANE_CA_BUNDLE"), program_dir()));
    if (trust->bundle.empty()) {
        LOG.warning("список центров сертификации не загружен (" + trust->problem +
                    "); проверяем сертификаты по системному хранилищу");
    }
    return trust;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// What the callbacks collect during one transfer.
struct Transfer {
    std::size_t limit = 0;
    bool too_large = false;
    std::string body;
    Headers headers;
    // Streaming: the caller's sink, the bytes handed to it so far, and what it threw.
    const std::function<void(const Response&, std::string_view)>* sink = nullptr;
    CURL* handle = nullptr;
    std::size_t received = 0;
    std::exception_ptr sink_failure;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::size_t so_far = transfer.sink != nullptr ? transfer.received : transfer.body.size();
    if (length > transfer.limit - so_far) {
        transfer.too_large = true;
        return 0;  // anything but `length` makes libcurl abort the transfer
    }
    if (transfer.sink == nullptr) {
        transfer.body.append(data, length);
        return length;
    }
    transfer.received += length;
    // The header callback has seen the whole head of the final answer before its first body byte.
    Response head;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &head.status);
    head.headers = transfer.headers;
    try {
        (*transfer.sink)(head, std::string_view(data, length));
    } catch (...) {
        // A C++ failure must not unwind through libcurl; it is thrown again once the transfer ends.
        transfer.sink_failure = std::current_exception();
        return 0;
    }
    return length;
}

// libcurl calls this during the whole transfer, connecting included; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim 1xx answer or a redirect came before; keep only the last.
        transfer.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
        std::string& value = transfer.headers.back().second;  // an obsolete folded continuation line
        value += ' ';
        value += trim(line);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return length;
}

HeaderList header_list(const Headers& headers) {
    HeaderList list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            throw Error("libcurl: out of memory");
        }
        list.release();
        list.reset(grown);
    };
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            // A line break would let a value smuggle in headers of its own.
            throw std::invalid_argument("invalid HTTP header: " + name);
        }
        has_expect = has_expect || to_lower_ascii(name) == "expect";
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_expect) {
        // libcurl would otherwise wait for "100 Continue" before sending a large body, which some
        // servers never answer; the time-out would then be spent on nothing.
        append("Expect:");
    }
    return list;
}

void set(CURL* handle, CURLoption option, auto value) {
    if (CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        throw Error(std::string("libcurl: ") + curl_easy_strerror(code));
    }
}

[[noreturn]] void fail(CURLcode code, const char* error_buffer, CURL* handle, const Transfer& transfer,
                       const Request& request) {
    std::string description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK && request.cancel != nullptr && request.cancel->load()) {
        throw Cancelled("cancelled");
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        throw ResponseTooLarge("answer larger than " + std::to_string(request.max_response_bytes) + " bytes");
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer > 0) {
                throw ReadTimeout(description);
            }
            throw NetworkError(description);
        }
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            throw InvalidUrl(description);
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
            throw Error(description);
        default:
            throw NetworkError(description);
    }
}

}  // namespace

// curl_global_init is not safe to race with itself on every libcurl we may meet; run it once.
void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw Error(std::string("libcurl: ") + curl_easy_strerror(result));
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    std::string wanted = to_lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (to_lower_ascii(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

Trust load_trust(const std::optional<std::string>& configured, const fs::path& program_dir) {
    Trust trust;
    fs::path file = configured && !configured->empty() ? path_of_text(*configured) : program_dir / "ca-bundle.pem";
    std::string pem;
    try {
        pem = read_file(file);
    } catch (const IoError& failure) {
        trust.problem = failure.what();
        return trust;
    }
    if (count_certificates(pem) == 0) {
        trust.problem = quoted_path(file) + " holds no certificate that can be read";
        return trust;
    }
    trust.bundle = file;
    trust.pem = std::move(pem);
    return trust;
}

std::shared_ptr<const Trust> current_trust() {
    {
        std::lock_guard lock(g_trust_mutex);
        if (g_trust) {
            return g_trust;
        }
    }
    auto loaded = load_process_trust();  // no file reading under the lock
    std::lock_guard lock(g_trust_mutex);
    if (!g_trust) {  // another thread may have loaded it meanwhile; the first one stays
        g_trust = std::move(loaded);
    }
    return g_trust;
}

void reload_trust() {
    auto trust = load_process_trust();  // read the file outside the lock
    std::lock_guard lock(g_trust_mutex);
    g_trust = std::move(trust);
}

fs::path program_dir() { return executable_path().parent_path(); }

Response perform(const Request& request) {
    if (request.timeout <= std::chrono::milliseconds::zero()) {
        throw std::invalid_argument("HTTP request without a positive time-out: " + request.url);
    }
    global_init();
    std::shared_ptr<const Trust> trust = current_trust();  // held until the transfer ends: curl reads its pem
    HeaderList headers = header_list(request.headers);

    EasyHandle easy(curl_easy_init());
    if (!easy) {
        throw Error("libcurl: cannot create a transfer");
    }
    CURL* handle = easy.get();
    Transfer transfer;
    transfer.limit = request.max_response_bytes;
    transfer.handle = handle;
    if (request.on_body) {
        transfer.sink = &request.on_body;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};

    set(handle, CURLOPT_ERRORBUFFER, error_buffer);
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM-based name look-up time-outs in a threaded program
    set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A redirect to another host never carries our Authorization header (libcurl drops custom
    // credentials there), and a POST answered with 301/302/303 is repeated as a GET.
    set(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(handle, CURLOPT_HTTPHEADER, headers.get());
    set(handle, CURLOPT_WRITEFUNCTION, on_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    // Refuses early an answer whose declared length is too large; on_body catches the rest.
    set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
    if (request.cancel != nullptr) {
        set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        set(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
        set(handle, CURLOPT_NOPROGRESS, 0L);
    }

    switch (request.method) {
        case Method::get:
            set(handle, CURLOPT_HTTPGET, 1L);
            break;
        case Method::head:
            set(handle, CURLOPT_NOBODY, 1L);
            break;
        case Method::post:
            set(handle, CURLOPT_POST, 1L);
            set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(handle, CURLOPT_POSTFIELDS, request.body.data());
            break;
    }

    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust->bundle.empty()) {
        curl_blob blob{const_cast<char*>(trust->pem.data()), trust->pem.size(), CURL_BLOB_NOCOPY};
        set(handle, CURLOPT_CAINFO_BLOB, &blob);
        // Only the shipped authorities: without these the build's default file would be trusted too.
        set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
#if defined(_WIN32)
        set(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }

    if (CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
        if (transfer.sink_failure) {
            std::rethrow_exception(transfer.sink_failure);
        }
        fail(code, error_buffer, handle, transfer, request);
    }
    Response response;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    response.headers = std::move(transfer.headers);
    return response;
}

}  // namespace core::http
