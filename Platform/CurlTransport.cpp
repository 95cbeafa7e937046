/*
 * Sends HTTPS requests through libcurl and turns each into an HttpResponse or a TransportError.
 * The public factories bind Settings into a function that calls perform(), which prepares an easy
 * handle and either drives a multi handle on the calling thread or hands the easy handle to a
 * KeptConnection. That connection's thread takes jobs from waiting_, runs them on one shared multi
 * handle and wakes their callers, with mutex_ guarding the exchange. A stop request wakes
 * whichever multi handle is polling, so a transfer ends early without waiting out the poll.
 */
#include "Platform/CurlTransport.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/CurlLibrary.hpp"

namespace nimbrel {

namespace {

constexpr double kMaxSeconds = 20;

class KeptConnection;

struct Settings {
  std::optional<CurlTestEndpoint> test;
  double maxSeconds = kMaxSeconds;
  // Null means each request drives its own multi handle. Copies of a transport share the
  // connection, which closes with the last of them.
  std::shared_ptr<KeptConnection> kept;
};

// The deleters carry the function table because libcurl's addresses are known only at run time.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// One multi handle that outlives its requests, driven by a thread of its own: the connection
// it opens (HTTP/2 where offered) stays open, and requests made at the same time travel on it
// as streams of that one connection.
class KeptConnection {
 public:
  explicit KeptConnection(const CurlLibrary& curl)
      : curl_(curl), multi_(curl.multi_init(), MultiDeleter{&curl}) {
    // Without a multi handle no thread starts, and run() returns nothing.
    if (!multi_) return;
    curl_.multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // One connection per host, so simultaneous requests share it or wait for it instead of opening
    // more.
    curl_.multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    driver_ = std::thread([this] { drive(); });
  }
  // The wakeup cuts short a poll of up to a second, and the join must end before multi_ is
  // destroyed, since the thread uses it until then.
  ~KeptConnection() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    if (driver_.joinable()) {
      curl_.multi_wakeup(multi_.get());
      driver_.join();
    }
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // Runs one prepared transfer to its end; nothing when it was stopped or could not run.
  std::optional<CURLcode> run(CURL* easy, const std::stop_token& stop) {
    if (!multi_) return std::nullopt;
    curl_.easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);  // wait to share the connection being made
    // Lives on this stack while drive() holds only a pointer to it, so run() must not return
    // before the job is done.
    Job job{easy};
    {
      std::lock_guard lock(mutex_);
      if (quit_) return std::nullopt;
      waiting_.push_back(&job);
    }
    // Waking is the one multi call made from other threads while the driver runs; adding,
    // performing and removing stay with drive().
    curl_.multi_wakeup(multi_.get());
    // If a stop was already requested, this callback runs right here in the constructor. mutex_
    // must therefore not be held at this point, or the thread would lock it twice.
    std::stop_callback cancel(stop, [this, &job] {
      {
        std::lock_guard lock(mutex_);
        job.cancelled = true;
      }
      curl_.multi_wakeup(multi_.get());
    });
    // Declared after the callback so that it unlocks first: the callback's destructor waits for a
    // running callback, which may itself be waiting for mutex_. The callback in turn goes before
    // the job it refers to.
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    CURL* easy = nullptr;
    bool added = false;
    bool cancelled = false;
    bool done = false;
    std::optional<CURLcode> result;
  };

  // Called with mutex_ held. The easy handle leaves the multi handle before done is set, because
  // the caller may clean it up as soon as it sees done. Once the lock is released the job may be
  // gone.
  void finish(Job* job, std::optional<CURLcode> result) {
    if (job->added) curl_.multi_remove_handle(multi_.get(), job->easy);
    job->result = result;
    job->done = true;
  }

  void drive() {
    // Touched by this thread alone, so it needs no lock of its own.
    std::vector<Job*> active;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        for (Job* job : waiting_) {
          job->added = curl_.multi_add_handle(multi_.get(), job->easy) == CURLM_OK;
          if (job->added) {
            active.push_back(job);
          } else {
            finish(job, std::nullopt);
          }
        }
        waiting_.clear();
        // Runs after the waiting jobs were added, so a job cancelled while still queued is caught
        // too, and on quitting none is left unfinished.
        std::erase_if(active, [&](Job* job) {
          if (!quit_ && !job->cancelled) return false;
          finish(job, std::nullopt);
          return true;
        });
        // run() refuses new jobs once quit_ is set, so no caller can be left waiting after this
        // return.
        if (quit_) {
          finished_.notify_all();
          return;
        }
      }
      int running = 0;
      // Performed without mutex_, so other threads can queue or cancel jobs while data is being
      // moved.
      curl_.multi_perform(multi_.get(), &running);
      {
        std::lock_guard lock(mutex_);
        int left = 0;
        while (CURLMsg* message = curl_.multi_info_read(multi_.get(), &left)) {
          if (message->msg != CURLMSG_DONE) continue;
          const auto found = std::find_if(active.begin(), active.end(), [&](Job* job) {
            return job->easy == message->easy_handle;
          });
          if (found == active.end()) continue;
          // Copied first, because removing the handle in finish() invalidates the message.
          const CURLcode result = message->data.result;
          finish(*found, result);
          active.erase(found);
        }
      }
      finished_.notify_all();
      // A wakeup sent before the poll begins makes it return at once, so a job queued since the
      // top of the loop is not held up for the full second.
      curl_.multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  const CurlLibrary& curl_;
  Multi multi_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Job*> waiting_;
  bool quit_ = false;
  std::thread driver_;
};

struct Received {
  std::string body;
  HttpHeaders headers;
  std::optional<std::uint64_t> maxBody;
  bool bodyTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const size_t length = size * count;
  // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, a chunk of 2 is kept
  // and one of 3 ends the transfer.
  if (received->maxBody && received->body.size() + length > *received->maxBody) {
    // libcurl reports only a failed write, so this flag lets perform() name the real cause.
    received->bodyTooLarge = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer; nothing more is kept
  }
  received->body.append(data, length);
  return length;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // libcurl hands over header lines with their line ending, which goes here as well.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    received->headers.clear();  // a new response (after an interim one) starts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Date: 10:30" keeps "10:30" as its value. The blank line
    // that ends the headers has no colon and is passed over.
    received->headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                   std::string(trimmed(line.substr(colon + 1))));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// NaN, infinite, zero and negative requests get the limit, and longer ones are cut to it: 30 s
// under a limit of 20 gives 20000. Rounding up matters because libcurl takes 0 as no timeout;
// 0.0004 s becomes 1 ms.
long millisecondsFor(double requested, double limit) {
  double seconds = std::isfinite(requested) && requested > 0 ? requested : limit;
  if (seconds > limit) seconds = limit;
  return static_cast<long>(std::ceil(seconds * 1000));
}

TransportError failure(const CurlLibrary& curl, CURLcode code, const char* detail) {
  // The error buffer is more specific but may be left empty; the general text for the code then
  // stands in.
  std::string description = detail && *detail ? detail : curl.easy_strerror(code);
  return TransportError{static_cast<long>(code), std::move(description)};
}

TransportError cancelled() {
  return TransportError{std::nullopt, "cancelled"};
}

bool sendsBody(const HttpRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// Appending to a list that has entries returns the same head, so ownership is released before
// reset(); otherwise reset() would free the list it had just been given. On failure the old list
// stays owned and intact.
bool appendTo(const CurlLibrary& curl, List& list, const std::string& line) {
  curl_slist* longer = curl.slist_append(list.get(), line.c_str());
  if (!longer) return false;
  (void)list.release();
  list.reset(longer);
  return true;
}

// The request's headers; with a body, also the blanks that keep libcurl from adding a form
// Content-Type or an Expect of its own.
std::optional<List> headerList(const CurlLibrary& curl, const HttpRequest& request) {
  List list(nullptr, ListDeleter{&curl});
  for (const auto& [name, value] : request.headers) {
    if (!appendTo(curl, list, name + ": " + value)) return std::nullopt;
  }
  if (sendsBody(request)) {
    for (const char* added : {"Content-Type", "Expect"}) {
      if (!headerValue(request.headers, added) && !appendTo(curl, list, std::string(added) + ":")) {
        return std::nullopt;
      }
    }
  }
  return list;
}

// GET unless told otherwise; a body goes as it is, never read from a file or a callback.
void setMethodAndBody(const CurlLibrary& curl, CURL* e, const HttpRequest& request) {
  if (sendsBody(request)) {
    // The size is given so that a body containing zero bytes goes out whole. libcurl does not copy
    // the data, so the request must outlive the transfer.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // Setting the body already makes the request a POST, so only other methods need naming.
    if (request.method != "POST") {
      curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

HttpVersion versionOf(long curlVersion) {
  switch (curlVersion) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::http1_0;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::http1_1;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::http2;
    // Whatever is not listed, HTTP/3 included, is unknown.
    default:
      return HttpVersion::unknown;
  }
}

TransportResult perform(const HttpRequest& request, std::stop_token stop,
                        const Settings& settings) {
  // Asked first, so a request already cancelled does not cause libcurl to be loaded.
  if (stop.stop_requested()) return cancelled();
  const Expected<const CurlLibrary*>& library = curlLibrary();
  if (!library) return TransportError{std::nullopt, library.error().message};
  const CurlLibrary& curl = **library;
  Easy easy(curl.easy_init(), EasyDeleter{&curl});
  Multi multi(curl.multi_init(), MultiDeleter{&curl});
  if (!easy || !multi) return TransportError{std::nullopt, "the HTTP library did not start"};

  std::optional<List> headers = headerList(curl, request);
  if (!headers) return TransportError{std::nullopt, "out of memory"};
  List connectTo(nullptr, ListDeleter{&curl});
  Received received;
  received.maxBody = request.maxBodyBytes;
  // libcurl writes here during the transfer. It starts zeroed so that failure() can tell when
  // nothing was written.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  setMethodAndBody(curl, e, request);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Offers HTTP/2 in the TLS handshake and falls back to HTTP/1.1 when the server doesn't take it.
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A redirect comes back to the caller as an ordinary response.
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   millisecondsFor(request.timeoutSeconds, settings.maxSeconds));
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &received);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &received);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  // Refuses a body whose announced length is too large before it arrives; onBody() catches one
  // that announces none. The minimum keeps the cast from turning a huge limit negative.
  if (request.maxBodyBytes) {
    curl.easy_setopt(
        e, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(*request.maxBodyBytes, INT64_MAX)));
  }
  if (settings.test) {
    curl.easy_setopt(e, CURLOPT_CAINFO, settings.test->caFile.c_str());
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    connectTo.reset(curl.slist_append(nullptr, settings.test->connectTo.c_str()));
    // Changes only where the connection goes; the certificate is still checked against the URL's
    // host. The list must last until the transfer ends.
    curl.easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
    curl.easy_setopt(e, CURLOPT_PROXY, "");
  }

  std::optional<CURLcode> outcome;
  if (settings.kept) {
    outcome = settings.kept->run(e, stop);
  } else {
    curl.multi_add_handle(multi.get(), e);
    // Scoped to this block, so it is gone before the multi handle it wakes.
    std::stop_callback wake(stop, [&curl, m = multi.get()] { curl.multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (stop.stop_requested()) break;
      if (curl.multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running == 0) break;
      // Returns on network activity, on a wakeup or after a second, and the loop then looks at the
      // stop token again.
      curl.multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
        outcome = message->data.result;
      }
    }
    curl.multi_remove_handle(multi.get(), e);
  }

  // Only a transfer without a result counts as cancelled; one that finished before the stop took
  // effect keeps its answer.
  if (!outcome) {
    if (stop.stop_requested()) return cancelled();
    return TransportError{std::nullopt, "the HTTP library stopped unexpectedly"};
  }
  // Both signs of an oversized body arise only when a limit was set, so the limit can be read
  // here.
  if (received.bodyTooLarge || *outcome == CURLE_FILESIZE_EXCEEDED) {
    return TransportError{
        static_cast<long>(CURLE_FILESIZE_EXCEEDED),
        "the answer's body is larger than " + std::to_string(*request.maxBodyBytes) + " bytes"};
  }
  // Concerns the transfer alone: a 404 is still CURLE_OK and is returned as a response with its
  // status.
  if (*outcome != CURLE_OK) return failure(curl, *outcome, detail);
  long status = 0;
  long version = 0;
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl.easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  return HttpResponse{status, std::move(received.body), std::move(received.headers),
                      versionOf(version)};
}

HttpTransport transportWith(Settings settings) {
  return [settings = std::move(settings)](const HttpRequest& request, std::stop_token stop) {
    return perform(request, std::move(stop), settings);
  };
}

// A kept connection loads libcurl at once, for the thread that drives it; without the library
// there is none, and each request says why.
std::shared_ptr<KeptConnection> keptConnection() {
  const Expected<const CurlLibrary*>& library = curlLibrary();
  // curlLibrary() keeps its table for the life of the process, so the connection can hold a
  // reference to it.
  return library ? std::make_shared<KeptConnection>(**library) : nullptr;
}

}  // namespace

HttpTransport curlTransport() {
  return transportWith(Settings{});
}

HttpTransport curlTransportForTest(CurlTestEndpoint endpoint) {
  // Read before the endpoint is moved from.
  const double maxSeconds = endpoint.maxSeconds;
  return transportWith(Settings{std::move(endpoint), maxSeconds, nullptr});
}

HttpTransport curlKeptTransport() {
  return transportWith(Settings{std::nullopt, kMaxSeconds, keptConnection()});
}

HttpTransport curlKeptTransportForTest(CurlTestEndpoint endpoint) {
  const double maxSeconds = endpoint.maxSeconds;
  return transportWith(Settings{std::move(endpoint), maxSeconds, keptConnection()});
}

void releaseThreadTlsState() {
  // The state is that of the OpenSSL libcurl loaded, if it is loaded at all.
  void* curl = dlopen(curlLibraryName(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD finds the library only if it is already mapped, so a program that never used HTTPS
  // doesn't load it here.
  if (curl == nullptr) return;
  // A lookup through libcurl's handle also searches the libraries it depends on, and so reaches
  // its own OpenSSL.
  if (auto stop = reinterpret_cast<void (*)()>(dlsym(curl, "OPENSSL_thread_stop"))) stop();
  // Gives back only the reference taken above; the one from loadCurlLibrary() keeps libcurl
  // mapped.
  dlclose(curl);
}

}  // namespace nimbrel
