#pragma once
// The contrast check over the scenes (quorvale-screenshots --contrast): every picture a scene
// takes is read for text that is hard to see, and for page bodies that paint an opaque sheet
// inside a scroll area where the page behind should show.
//
// For each visible, enabled label and button with text, the text's ink is its palette colour
// (a style sheet's `color` lands there) and the background is the colour most of the pixels
// around the text show in the picture. Text that widgets paint themselves (list rows, pills,
// badges, line edits and their placeholders) is read from a second rendering of the window into
// a device that records each text's pen and box: the ink is that pen, the background what the
// picture shows in that box besides the ink. One-colour pictures of icon size (drawn icons)
// need 3:1 against what their clear part shows, faded ones as they show blended over it. A text
// cut to nothing ("…", or a box narrower than a letter) is reported too. WCAG AA: 4.5:1, or 3:1
// for text of 18 pt or bold 14 pt.
//
// Marks: the small shapes a widget paints with its painter (up to 48 px a side: an icon drawn
// as paths, a status dot, a stage bar, a badge, a checkmark) need 3:1 against the pixels around
// them, translucent ink blended over them. The strokes of one icon, drawn one after another in one
// ink, are measured as one mark. Not marks: a shape something of another ink is drawn on (a
// pill under its count, a disc under its icon: what it carries is measured on it), a hairline
// (a rule between rows), a shape filled with a gradient or a picture (a colour swatch), and a
// widget's boundary. The boundary is the one rule for frames, in isBoundary: the strokes of one
// ink (pen only) that reach the widget's edge or together span three quarters of its width and
// height (a tab bar: of the tab's), as a field's, a button's or a tab's frame, drawn by a style
// sheet in pieces. As WCAG 1.4.11 asks 3:1 of a boundary only where it alone identifies the
// control, a boundary is measured only on a widget that takes focus and shows nothing else: no
// text, placeholder or icon of its own, nothing painted in it or its viewport. The outline of a
// widget that takes no focus (a card, a panel) is decoration and never measured.
#include <QImage>
#include <QString>
#include <QStringList>

class QWidget;

namespace qv::shots {

// The check runs from here on, naming findings after this scene; an empty stem stops it.
void checkContrastFor(const QString& scene);
bool checkingContrast();
// Findings known already (lines "scene widget", '#' starts a comment; a line ending in '*'
// stands for every finding it begins): not reported again.
void knownContrastFindings(const QStringList& lines);
// Reads the picture `shot` of `root` (what root.grab() gave) and records what fails.
void checkContrast(QWidget& root, const QImage& shot);
// The findings recorded since the last call, one line each ("scene widget", a tab, what fails);
// clears them.
QStringList takeContrastFindings();

}  // namespace qv::shots
