#pragma once

// A fixture for request handlers: one ENet client connected to the loopback server and logged in as player 7,
// with the command stage's answers and the host's queued commands at hand.

#include "game/simulation/authoritative_host.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

class Logged_In_Requests : public testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<Test_Client>();
        peer_ = server_->connect(*client_);
        ASSERT_NE(nullptr, peer_);
        server_->log_in(7, peer_);
        reset_authoritative_host();
    }
    void TearDown() override {
        reset_authoritative_host();
        client_.reset();
        server_.reset();
    }

    void deliver(const std::vector<Bytes>& packets) { ASSERT_TRUE(server_->deliver(*client_, packets)); }
    std::vector<Bytes> command_stage_answers() { return server_->command_stage_answers(*client_, peer_); }
    // The sender as the lines of its refused requests name it, in their closing brackets.
    std::string sender() const { return "(player 7 from 127.0.0.1:" + std::to_string(client_->local_port()) + ")"; }
    // Two queued commands are the same when every byte is: the handlers fill the whole command.
    static bool same_command(const PlayerCommand& a, const PlayerCommand& b) {
        return std::memcmp(&a, &b, sizeof(PlayerCommand)) == 0;
    }
    // The commands the requests queued, taken off the host's queue.
    std::vector<QueuedPlayerCommand> take_queue() {
        std::vector<QueuedPlayerCommand> queued(authoritative_host.pending_commands.begin(), authoritative_host.pending_commands.end());
        authoritative_host.pending_commands.clear();
        return queued;
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    std::unique_ptr<Test_Client> client_;
    ENetPeer* peer_ = nullptr;
};
