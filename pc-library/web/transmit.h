// Sending a file's bytes on a connection's socket, and the process-wide set-up for
// serving, which differ between the systems: transmit_posix.cc sends with
// sendfile(2), transmit_windows.cc with TransmitFile on the socket's completion
// port; where the system's call cannot send a span, the rest of the reply is read
// and written through memory (transmit.cc). The HTTP server uses only this header.
//
// A FileSender belongs to one connection and is driven by that connection's
// handlers, one send at a time; different connections' senders run concurrently.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc-library/web/file.h"

namespace lyravale::web {

class FileSender {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Called once when a send is over: true when every byte went out, false when the
  // connection must be closed (the peer went away, or the file no longer holds the
  // span, so the announced length cannot be met).
  using Done = std::function<void(bool sent)>;

  // Begins a new reply: a failure of zero-copy sending met in an earlier reply
  // is forgotten.
  void startReply();

  // Writes `text` and then `length` bytes of `file` starting at byte `offset` on
  // `socket`, then calls `done`, from the socket's executor or, when the send ends
  // at once, before returning. Either part may be empty. `socket` and `file` must
  // outlive the send; `done` keeps the connection alive until it is called.
  void send(Socket& socket, const OpenFile& file, std::string text, int64_t offset, int64_t length, Done done);

 private:
  void writeText();
  void sendFileBytes();
  void readAndWrite();
  void finish(bool sent);

  struct PeerWatch;  // Windows: notices a peer that leaves during TransmitFile

  Socket* socket_ = nullptr;
  const OpenFile* file_ = nullptr;
  std::string text_;            // still to be written before the file bytes
  int64_t offset_ = 0;          // next file byte to send
  int64_t remaining_ = 0;       // file bytes still to send
  bool fileBytesSent_ = false;  // POSIX: some file bytes of this reply went out zero-copy
  bool readWrite_ = false;      // this reply copies through memory instead
  std::vector<char> buffer_;    // the copy's buffer, made on first use
  std::shared_ptr<PeerWatch> watch_;
  Done done_;
};

// Prepares the process for serving before the first connection (on POSIX: a peer
// that goes away during a write must end that request, not the process).
void prepareToServe();

// The number of connections the server may hold at once so that the descriptors
// the scanner and the opening of tracks need are always left over; at least 1.
// Each connection counts for its socket and the file its reply may hold open.
std::size_t connectionLimit();

}  // namespace lyravale::web
