// Clipboard sync: a local change goes to the technician (and to this
// computer's LAN viewer); a text from the technician, or from the computer
// the viewer shows, goes into the clipboard.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/peer_mailbox.h"
#include "app/peer_session_host.h"
#include "common/utf8.h"
#include "platform/log.h"
#include "ui/clipboard.h"

void App::WriteReceivedClip(const std::string& text) {
  if (!clipboard || Utf16Length(text) > PeerMailbox::kMaxClipUnits) return;
  if (!clipboard->WriteText(text)) return;
  lastClipText = text;
  lastOwnClipSeq = clipboard->Sequence();
}

void App::OnLocalClipboardChange() {
  try {
    if (!clipboard || clipboard->Sequence() == lastOwnClipSeq) return;
    const bool sending = InAnySession() && config.allowKeyboard && peer;
    if (!sending && !lanViewerSendClip) return;
    std::optional<std::string> text = clipboard->ReadText();
    if (!text || text->empty() || Utf16Length(*text) > PeerMailbox::kMaxClipUnits) return;
    if (sending && *text != lastClipText) {
      lastClipText = *text;
      peer->SendCtrl(nlohmann::json{{"t", "clip"}, {"text", *text}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace));
    }
    if (lanViewerSendClip) lanViewerSendClip(*text);
  } catch (const std::exception& e) {
    WriteLog(std::string("clipboard: ") + e.what());
  }
}
