// Test fixture for the file sender of either system: a 3 MiB file and a loopback
// connection whose far end reads everything the sender writes until it closes.
#pragma once

#include <boost/asio.hpp>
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

  library::test::TempTree tree_;
  std::string path_;
  std::string data_;
};

}  // namespace lyravale::web::testing_transmit
