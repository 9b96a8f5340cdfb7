/*
 * Keeps the open pop-ups in one list, oldest first, and pairs each with a backend window and an
 * expiry timer. Showing adds to the end and drops the oldest when space runs out; clicks and
 * expiry remove by window handle. Changes that leave pop-ups open end in layout, which places
 * every window again.
 */
#include "popup_stack.h"
#include <utility>

#include <algorithm>

namespace hostcore {

PopupStack::PopupStack(PopupBackend& backend, PopupTimers& timers, std::int32_t dpi)
    : backend_(backend), timers_(timers), dpi_(dpi) {}

PopupStack::~PopupStack() {
  // The timers hold `this`, so they must be cancelled before the stack goes away.
  for (auto& p : popups_) destroy(p);
}

void PopupStack::showPopup(std::int32_t id, const std::string& title, const std::string& body,
                           std::int32_t roomId) {
  PopupContent content{id, title, body, roomId};
  const WindowHandle window = backend_.createWindow(content);
  if (window == 0) return;  // the system refused it: nothing to remember
  popups_.push_back(Popup{std::move(content), window, 0});
  // Captures the handle, not a position or reference, because entries move within the vector.
  popups_.back().timer = timers_.startTimer(kLifetimeMs, [this, window] { close(window); });
  // A flood must not cover the screen: the oldest go first (out of sight, and they expire
  // first anyway).
  const std::size_t fit = popupsThatFit(backend_.workArea(), dpi_);
  while (popups_.size() > fit) {
    destroy(popups_.front());
    popups_.erase(popups_.begin());
  }
  layout();
}

void PopupStack::closeAll() {
  // The list is emptied first, so a call back into the stack during destruction finds no pop-ups.
  auto all = std::move(popups_);
  popups_.clear();
  for (auto& p : all) destroy(p);
}

void PopupStack::closeByRoom(std::int32_t roomId) {
  if (roomId < 0) return;
  std::vector<Popup> keep;
  for (auto& p : popups_) {
    if (p.content.roomId == roomId)
      destroy(p);
    else
      keep.push_back(std::move(p));
  }
  popups_ = std::move(keep);
  layout();
}

void PopupStack::leftClick(WindowHandle window) {
  auto it = std::find_if(popups_.begin(), popups_.end(),
                         [window](const Popup& p) { return p.window == window; });
  // The id is read before close erases the entry. An unknown window gives 0.
  const std::int32_t id = it == popups_.end() ? 0 : it->content.id;
  close(window);
  if (onClick_) onClick_(id);
}

void PopupStack::rightClick(WindowHandle window) { close(window); }

std::vector<PopupContent> PopupStack::open() const {
  std::vector<PopupContent> out;
  for (const auto& p : popups_) out.push_back(p.content);
  return out;
}

std::vector<WindowHandle> PopupStack::windows() const {
  std::vector<WindowHandle> out;
  for (const auto& p : popups_) out.push_back(p.window);
  return out;
}

void PopupStack::close(WindowHandle window) {
  auto it = std::find_if(popups_.begin(), popups_.end(),
                         [window](const Popup& p) { return p.window == window; });
  if (it == popups_.end()) return;
  // Taken out of the list before its window is destroyed, so a nested close of the same window
  // finds nothing.
  Popup p = std::move(*it);
  popups_.erase(it);
  destroy(p);
  layout();
}

void PopupStack::destroy(Popup& p) {
  // On expiry this runs inside the timer's own callback, so a PopupTimers must allow cancelling
  // there. Zeroing the handles makes a second destroy do nothing.
  if (p.timer != 0) timers_.cancelTimer(std::exchange(p.timer, 0));
  if (p.window != 0) backend_.destroyWindow(std::exchange(p.window, 0));
}

void PopupStack::layout() {
  const auto rects = layoutPopups(popups_.size(), backend_.workArea(), dpi_);
  for (std::size_t i = 0; i < popups_.size(); ++i) backend_.moveWindow(popups_[i].window, rects[i]);
}

}  // namespace hostcore
