/*
 * Serves the dispatcher's JSON-RPC over a Unix domain socket, one message per line. UnixServer
 * prepares the directory, binds, and accepts clients; each accepted socket becomes a Session that
 * reads lines into the dispatcher and writes out what the dispatcher sends back through its
 * bounded queue. State holds the acceptor and the set of live sessions, and handlers reach it
 * through weak pointers, so one that runs after the server is gone does nothing to it. Every
 * session ends through the same shutdown step, which detaches it from the dispatcher and removes
 * it from the set.
 */
#include "app/online/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <set>

namespace plc::host::online {

using boost::asio::local::stream_protocol;

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is taken.
// A path ending in a slash leaves an empty name and yields "plc"; a bare ".so" is kept as it is.
std::string image_name_of(const std::string& image_path) {
  std::string name = image_path.substr(image_path.find_last_of('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
  return name.empty() ? "plc" : name;
}

std::string default_socket_path(const std::string& image_name) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored, since the socket's place would otherwise
  // depend on the working directory. The fallback carries the uid so that users sharing /tmp get
  // separate directories.
  const std::string dir = xdg != nullptr && *xdg == '/'
                              ? std::string(xdg) + "/plc-host"
                              : "/tmp/plc-host-" + std::to_string(::getuid());
  return dir + "/" + image_name + ".sock";
}

struct UnixServer::State {
  explicit State(boost::asio::io_context& io) : acceptor(io) {}
  stream_protocol::acceptor acceptor;
  std::set<std::shared_ptr<Session>> sessions;
  bool closing = false;
  ino_t inode = 0;
};

// One client. Each pending read or write captures a shared pointer to the session, so it outlives
// its removal from the set until its last handler has run.
class UnixServer::Session : public Peer, public std::enable_shared_from_this<Session> {
 public:
  // The extra byte leaves room for the newline after a request of exactly kMaxRequestBytes.
  Session(stream_protocol::socket socket, Dispatcher& d, std::weak_ptr<State> state)
      : socket_(std::move(socket)),
        dispatcher_(d),
        state_(std::move(state)),
        buffer_(kMaxRequestBytes + 1),
        queue_(d.counters()) {}

  void start() { read(); }

  void send(std::string message) override {
    if (closed_) return;
    if (!queue_.push(std::move(message))) {
      // The client reads no replies: end it rather than hold them without bound.
      shutdown();
      return;
    }
    // While a write is in flight its completion handler takes the next message, so starting
    // another here would interleave two messages on the stream.
    if (!writing_) write_next();
  }

  void dropped(uint64_t n) override { queue_.add_dropped(n); }
  bool congested() const override { return queue_.congested(); }

  // Closes once the queued replies are out.
  void close_when_flushed() {
    // With output queued or a time.step unanswered the session stays open; write_next() then shuts
    // it down once the queue is empty and the dispatcher is no longer busy with it.
    closing_ = true;
    if (!writing_ && queue_.empty() && !dispatcher_.busy(this)) shutdown();
  }

 private:
  void read() {
    auto self = shared_from_this();
    boost::asio::async_read_until(
        socket_, buffer_, '\n', [this, self](boost::system::error_code ec, size_t n) {
          // shutdown() cancels the pending read, whose handler still runs; the flag stops it from
          // touching a closed session.
          if (closed_) return;
          // The streambuf reached its maximum size without a newline. The rest of the line cannot
          // be told from a new request, so reading ends after this reply, whose id is null because
          // the request was never parsed.
          if (ec == boost::asio::error::not_found) {
            send(
                R"({"error":{"code":-32600,"message":"request longer than 1 MiB"},"id":null,"jsonrpc":"2.0"})");
            close_when_flushed();
            return;
          }
          if (ec == boost::asio::error::eof) {
            // The client ended its input: answer what it asked, then close.
            close_when_flushed();
            return;
          }
          if (ec) {
            shutdown();
            return;
          }
          // n counts up to and including the newline, while the buffer may already hold the start
          // of later requests. Only n bytes are consumed, so the next read finds the rest.
          std::string line(boost::asio::buffers_begin(buffer_.data()),
                           boost::asio::buffers_begin(buffer_.data()) + static_cast<long>(n));
          buffer_.consume(n);
          line.pop_back();  // '\n'
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.find_first_not_of(" \t") != std::string::npos) {
            dispatcher_.handle(self, line);
          }
          if (!closing_) read();
        });
  }

  // Sends one message at a time, each completion starting the next, until the queue is empty.
  void write_next() {
    if (queue_.empty()) {
      if (closing_ && !dispatcher_.busy(this)) shutdown();
      return;
    }
    writing_ = true;
    // The text moves into a member because async_write only refers to the buffer, which must stay
    // unchanged until the handler runs.
    out_ = queue_.pop();
    out_ += '\n';
    auto self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [this, self](boost::system::error_code ec, size_t) {
                               writing_ = false;
                               if (ec) {
                                 shutdown();
                                 return;
                               }
                               write_next();
                             });
  }

  // May be reached from a failed read, a failed write, a full queue or a finished close; the flag
  // makes the later calls do nothing.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    dispatcher_.detach(this);
    // Drops the set's reference; the temporary shared pointer and the calling handler keep the
    // object alive through this call.
    if (auto s = state_.lock()) s->sessions.erase(shared_from_this());
  }

  stream_protocol::socket socket_;
  Dispatcher& dispatcher_;
  std::weak_ptr<State> state_;
  boost::asio::streambuf buffer_;
  OutboundQueue queue_;
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

UnixServer::UnixServer(boost::asio::io_context& io, Dispatcher& dispatcher)
    : io_(io), dispatcher_(dispatcher), state_(std::make_shared<State>(io)) {}

UnixServer::~UnixServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Remove the socket only while it is still ours (a later host may have replaced it).
  struct stat st {};
  // path_ is set only after listen() succeeds, so a server that failed to bind removes nothing.
  // The inode tells this server's file from another created later under the same name.
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == state_->inode) {
    ::unlink(path_.c_str());
  }
}

namespace {

std::string sys_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// The directory must be a directory of ours that no one else may enter.
std::string prepare_dir(const std::string& dir, bool create) {
  // lstat does not follow a symbolic link, so a link in the directory's place fails the directory
  // check below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return sys_error("online socket directory", dir, errno);
    // EEXIST means that another process created it since the lstat above; the second lstat then
    // examines what is there. Only the last path component is created.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return sys_error("cannot create the online socket directory", dir, errno);
    }
    if (::lstat(dir.c_str(), &st) != 0) return sys_error("online socket directory", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return "online socket directory " + dir + ": not a directory";
  // A directory the caller chose itself (create false) need only exist; its owner and mode are
  // left alone.
  if (create) {
    if (st.st_uid != ::getuid())
      return "online socket directory " + dir + ": owned by another user";
    // Any group or other bit triggers the change: 0750 & 077 is 050, so the mode becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
      return sys_error("cannot make the online socket directory private", dir, errno);
    }
  }
  return {};
}

}  // namespace

Status UnixServer::listen(const std::string& path, bool create_dir) {
  // The path must leave a byte for the terminating NUL: with a 108-byte sun_path, 107 characters
  // are the most accepted.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Status::error("online socket path too long (" + std::to_string(path.size()) +
                         " bytes): " + path);
  }
  // "a.sock" gives ".", "/a.sock" gives "/", and "/run/x/a.sock" gives "/run/x".
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (std::string e = prepare_dir(dir, create_dir); !e.empty()) return Status::error(e);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Status::error("online socket " + path + ": exists and is not a socket");
    // A socket that answers belongs to a live host; one that refuses is left from a dead one.
    stream_protocol::socket probe(io_);
    boost::system::error_code ec;
    probe.connect(stream_protocol::endpoint(path), ec);
    if (!ec) return Status::error("online socket " + path + ": another plc-host is serving there");
    // Only a refused connection shows that nobody listens. After any other error, such as a denied
    // permission, the file stays and listen() fails.
    if (ec != boost::asio::error::connection_refused) {
      return Status::error("online socket " + path + ": " + ec.message());
    }
    ::unlink(path.c_str());
  }
  boost::system::error_code ec;
  auto& acceptor = state_->acceptor;
  acceptor.open(stream_protocol(), ec);
  if (!ec) {
    // Owner-only from the first instant: bind creates the file with the process umask.
    const mode_t old = ::umask(077);
    // The umask belongs to the whole process, so it is narrowed for this call alone and restored
    // even when bind fails.
    acceptor.bind(stream_protocol::endpoint(path), ec);
    ::umask(old);
  }
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::error("online socket " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0600);
  // Remembered for the destructor's ownership check.
  if (::lstat(path.c_str(), &st) == 0) state_->inode = st.st_ino;
  path_ = path;
  accept();
  return {};
}

// Keeps one accept pending at a time; each completion starts the next.
void UnixServer::accept() {
  std::weak_ptr<State> weak = state_;
  state_->acceptor.async_accept([this, weak](boost::system::error_code ec,
                                             stream_protocol::socket socket) {
    auto state = weak.lock();
    // Checked before any member is used: once the state is gone, so is the server that `this`
    // points to. The closing flag also covers an accept that completed just before close().
    if (!state || state->closing) return;
    if (!ec) {
      // Sessions still flushing their last replies count towards the limit until they shut down.
      if (state->sessions.size() >= kMaxClients) {
        const std::string msg =
            R"J({"error":{"code":-32000,"message":"too many clients (at most 16)"},"id":null,"jsonrpc":"2.0"})J"
            "\n";
        boost::system::error_code ignored;
        boost::asio::write(socket, boost::asio::buffer(msg), ignored);
        socket.close(ignored);
      } else {
        auto session = std::make_shared<Session>(std::move(socket), dispatcher_, weak);
        state->sessions.insert(session);
        session->start();
      }
    }
    // Closing the acceptor aborts the pending accept, which ends the chain; after other errors
    // accepting goes on.
    if (ec != boost::asio::error::operation_aborted) accept();
  });
}

void UnixServer::close() {
  state_->closing = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  const auto sessions = state_->sessions;  // a session removes itself when it closes
  // An idle session shuts down within this call and erases itself from the original set; the
  // others follow when their output is written.
  for (const auto& s : sessions) s->close_when_flushed();
}

size_t UnixServer::clients() const { return state_->sessions.size(); }

}  // namespace plc::host::online
