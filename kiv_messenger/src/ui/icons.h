#pragma once
// The one drawn icon set: the line icons every view draws, painted as paths so they scale with the text and
// take any colour.
#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace kiv::messenger {

enum class Icon {
  robot, cloudOff, sync, pushPin, notificationsOff, refresh, arrowBack, arrowDown, close, addReaction,
  folder, bookmark, supportAgent, search, more, chevronRight, chevronLeft, hand, calendar, chats, heart, people,
  // Two corners drawn towards each other: folds a pane away, unlike close.
  collapse,
  edit, personAdd, phone, check, add, createFolder, person, kanban,
  shield, lock, paste, deleteOutline,
  cloudUpload, mic, filter, expandMore, openInNew, document, image, mail,
  // An open eye, and the same crossed out; a pause and a play sign; a no-entry sign; a check in
  // a circle; a broken chain link.
  eye, eyeOff, pause, play, block, checkCircle, linkOff,
  // Radio marks: a ring with a dot (the chosen entry) and an empty ring.
  radioChecked, radioUnchecked,
  // The picture editors' tools.
  crop, brush, undo, rotateRight, arrowOutward, frame, textTitle,
  // Monitoring: a bell and the same crossed out, a gauge, sliders, a star (the top role).
  bell, bellOff, gauge, tune, star,
  // Support: a bug, a light bulb, a stopwatch, leaving through a door, a checklist, an apartment
  // block, a clipboard with lines, an inbox tray.
  bug, lightbulb, timer, logout, checklist, apartment, assignment, inbox,
  // Meeting people: a lightning flash lit and crossed out (the torch), a camera with turning
  // arrows, the Bluetooth rune plain, with waves and crossed out, a radar, a QR code.
  flashOn, flashOff, cameraSwitch, bluetooth, bluetoothSearching, bluetoothOff, radar, qrCode,
  // A device with a downward arrow (an update to install); a wrist watch.
  systemUpdate, watch,
  // Calls: a handset lying down (hang up), a crossed-out microphone, an ear, a speaker with
  // waves, a screen with an arrow up and crossed out, a bare screen, a window, an "i" and an
  // "!" in a circle, a sound wave, arrows out, in and bent back (the journal's directions).
  callEnd, micOff, hearing, volumeUp, screenShare, stopScreenShare, desktop, window, info, errorOutline, soundWave,
  callOutgoing, callIncoming, callMissed,
  // Platform administration: a key plain and crossed out, a parcel (a product), two people and
  // the same with a plus, a person with a minus, a phone crossed out, an hourglass crossed out,
  // a question mark in a circle.
  key, keyOff, parcel, groups, groupAdd, personRemove, deviceOff, hourglassOff, help,
  // A globe: seen by everyone.
  globe,
  // The composer: a paperclip, a smiling face, a paper plane (send), a stop square.
  attach, mood, send, stop,
  // Devices: a mobile phone, and a screen beside a phone (devices of any kind).
  smartphone, devices,
  // A line turning down and right into an arrow (a thread's replies); a bent arrow forward.
  subdirectory, forward,
  // Marks of a list that picks people: a filled disc with the check cut out (picked), a ring
  // with a plus (to add).
  checkCircleFilled, addCircle,
  // The action sheets: a bent arrow back (reply), two sheets (copy), three joined dots (share),
  // a speech bubble with a check (mark read), an archive box and the same with an arrow out,
  // straight arrows up and down, a speech bubble with lines (writing) and the same crossed out,
  // a pushpin's outline (not pinned).
  reply, copy, share, markChatRead, archive, unarchive, arrowUpward, arrowDownward, notes, notesOff, pushPinOutline,
  // A window with a rail of dots down its left side: where the navigation sits.
  sideRail,
};

void paintIcon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color);
// The icon as a square picture of `size` logical pixels, sharp up to twice the density: for
// buttons, which show pictures rather than paint.
QPixmap iconPixmap(Icon icon, int size, const QColor& color);

}  // namespace kiv::messenger
