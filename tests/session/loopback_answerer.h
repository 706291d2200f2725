/*
 * Accepts a peer connection on loopback and records its answer, candidates, channels and messages
 * for a test to inspect. The library's callbacks fill these fields from its own threads while the
 * test reads them, so both sides take the mutex m.
 */
#pragma once
// The technician's side of a peer session on loopback, built on the rtc
// library: answers the offer and keeps what arrives on each channel.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peerconnection.hpp"

struct Answerer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::mutex m;
  std::string answer;
  std::vector<rtc::Candidate> candidates;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::map<std::string, std::vector<rtc::message_variant>> received;

  Answerer() {
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    pc = std::make_shared<rtc::PeerConnection>(config);
    pc->onLocalDescription([this](rtc::Description d) { std::lock_guard l(m); answer = d.sdp(); });
    pc->onLocalCandidate([this](rtc::Candidate c) { std::lock_guard l(m); candidates.push_back(c); });
    pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
      const std::string label = dc->label();
      // Captures the label and not dc, since a channel whose callback held its own pointer would
      // never be freed.
      dc->onMessage([this, label](rtc::message_variant msg) { std::lock_guard l(m); received[label].push_back(msg); });
      std::lock_guard l(m);
      channels[label] = dc;
    });
  }
  ~Answerer() {
    // The callbacks use this object, so they are removed before the connection closes and the
    // fields go.
    pc->resetCallbacks();
    for (auto& [label, dc] : channels) dc->resetCallbacks();
    pc->close();
  }
  std::shared_ptr<rtc::DataChannel> Channel(const std::string& label) {
    std::lock_guard l(m);
    auto it = channels.find(label);
    return it == channels.end() ? nullptr : it->second;
  }
  size_t Count(const std::string& label) {
    std::lock_guard l(m);
    // An unknown label gets an empty entry, so its count is 0.
    return received[label].size();
  }
};

