// Test fixture for the file sender of either system: a 3 MiB file and a loopback
// connection whose far end reads everything the sender writes until it closes, or
// reads only a part and then leaves.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"
#include "pc-library/web/transmit.h"

namespace lyravale::web::testing_transmit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(3 << 20);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 7919) >> 5);
    ASSERT_TRUE(tree_.file("track.bin", data_));
    path_ = tree_.path("track.bin");
  }

  struct Outcome {
    bool sent = false;
    std::string received;  // everything the peer read until the sender closed
  };

  // Sends `text` and the span over a loopback connection and reads it on the other end.
  Outcome transmit(const std::string& text, int64_t offset, int64_t length) {
    auto opened = openForReading(path_);
    EXPECT_TRUE(opened.has_value());
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    server.set_option(tcp::no_delay(true));  // as the server's own connections
    // A small buffer on the reading side makes the sender wait for room.
    client.set_option(asio::socket_base::receive_buffer_size(16 << 10));

    Outcome out;
    FileSender sender;
    sender.startReply();
    sender.send(server, *opened->file, text, offset, length, [&](bool sent) {
      out.sent = sent;
      boost::system::error_code ec;
      server.close(ec);
    });
    std::thread loop([&ioc] { ioc.run(); });
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = client.read_some(asio::buffer(buf), ec);
      out.received.append(buf, n);
      if (ec) break;
    }
    loop.join();
    return out;
  }

  // Sends "head" and the first `length` bytes of the file at `path`; the peer reads
  // `readFirst` bytes and then closes its end, with a reset when `reset`. Returns
  // how the send ended, or nullopt when it had not ended 10 s after the peer left.
  // The objects of a send that never ended are left alive on purpose: a system call
  // still pending on them cannot be torn down.
  std::optional<bool> leaveMidway(const std::string& path, int64_t length, std::size_t readFirst, bool reset) {
    struct Transfer {
      asio::io_context ioc;
      tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
      tcp::socket client{ioc};
      tcp::socket server{ioc};
      std::optional<OpenedFile> opened;
      FileSender sender;
      std::atomic<int> ended{-1};  // -1 while the send is on, else whether it was sent
    };
    prepareToServe();  // on POSIX a write to a reset connection would end the process
    auto t = std::make_unique<Transfer>();
    t->opened = openForReading(path);
    if (!t->opened) {
      ADD_FAILURE() << "cannot open " << path;
      return false;
    }
    t->client.connect(t->acceptor.local_endpoint());
    t->server = t->acceptor.accept();
    t->server.set_option(tcp::no_delay(true));
    Transfer* raw = t.get();
    t->sender.startReply();
    t->sender.send(t->server, *t->opened->file, "head", 0, length, [raw](bool sent) {
      raw->ended = sent ? 1 : 0;
      boost::system::error_code ec;
      raw->server.close(ec);
    });
    std::thread loop([raw] { raw->ioc.run_for(std::chrono::seconds(10)); });
    std::string buf(64 << 10, '\0');
    std::size_t got = 0;
    while (got < readFirst) {
      boost::system::error_code ec;
      got += t->client.read_some(asio::buffer(buf), ec);
      if (ec) break;
    }
    if (reset) t->client.set_option(asio::socket_base::linger(true, 0));
    t->client.close();
    loop.join();
    const int ended = t->ended.load();
    if (ended < 0) {
      t.release();
      return std::nullopt;
    }
    return ended == 1;
  }

  library::test::TempTree tree_;
  std::string path_;
  std::string data_;
};

}  // namespace lyravale::web::testing_transmit
