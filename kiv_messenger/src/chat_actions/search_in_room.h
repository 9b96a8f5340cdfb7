#pragma once
// Search in the open room: the page's model (the query field's debounce on the scheduler, the
// stale answers dropped, the body's case), the short dates and the highlighted spans of a
// result, the chat's kept results with their navigation, and the routine that brings a
// message into view by loading older pages. Its texts are Russian in both languages.
#include <cstdint>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "messages/chat_message.h"
#include "messages/messages_state.h"
#include "protocol/room_participant.h"
#include "theme/kiv_messenger_theme.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;

namespace kiv::messenger {

inline constexpr async::Duration kSearchDebounce{350};
// "Mon, 09:05" today, "Mon, 03.02, 09:05" this year, "Fri, 03.02.2023" before; both in local
// time, the weekday in the table's language ("пн" in Russian).
QString searchShortDate(const QDateTime& time, const QDateTime& now, const QString& localeCode);

// The query's matches in a text as spans: each (start, length, highlighted), covering the text
// in order.
struct HighlightSpan {
  int start = 0;
  int length = 0;
  bool highlighted = false;
  bool operator==(const HighlightSpan&) const = default;
};
QList<HighlightSpan> highlightSpans(const QString& body, const QString& query);

struct BodyTextInputs;

// A result's body as the chat shows it (markdown applied), with the query's matches found in
// that shown text, never in the markdown around it. When the first match lies beyond a line's
// worth of units (`lineUnits`) or below the second line, the text begins half a line before it,
// at a word, after "…". `formats` are the body's own; `spans` cover `text`.
struct SearchHitText {
  QString text;
  QList<QTextLayout::FormatRange> formats;
  QList<HighlightSpan> spans;
  bool cut = false;  // begins with the "…"
};
SearchHitText searchHitText(const BodyTextInputs& body, const QString& query, const QFont& font,
                            int lineUnits = 48);

// The look of a query's match in a result: the theme's highlight surface (inked over the
// bubbles' base where the theme has one) and the primary colour as it reads on that surface,
// blended towards the on-surface colour where it would not.
struct SearchHighlight {
  QColor background;
  QColor text;
  bool operator==(const SearchHighlight&) const = default;
};
SearchHighlight searchHighlight(const ColorScheme& scheme, std::optional<Argb> surfaceBase);

// The result row's title.
QString searchSenderName(const ChatMessage& message, const QHash<QString, proto::RoomParticipant>& members);

class SearchInRoomModel : public QObject {
  Q_OBJECT
 public:
  enum class Body { hint, loading, error, nothing, results };
  using Searcher = std::function<QCoro::Task<QList<ChatMessage>>(QString query)>;

  SearchInRoomModel(Searcher search, async::Scheduler& scheduler, QString lastQuery = {},
                    QList<ChatMessage> keptResults = {}, QObject* parent = nullptr);
  ~SearchInRoomModel() override;

  const QString& fieldText() const { return field_; }
  const QString& lastQuery() const { return lastQuery_; }
  const QList<ChatMessage>& results() const { return results_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  bool searched() const { return searched_; }
  Body body() const;
  // The shown results are those of the field's text, not a previous one's.
  bool settled() const { return !loading_ && lastQuery_ == field_.trimmed(); }

  // Every edit of the field.
  void setFieldText(const QString& text);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> run(QPointer<SearchInRoomModel> self, Searcher search, QString query);

  Searcher search_;
  async::Scheduler* scheduler_;
  async::TimerHandle debounce_;
  QString field_;
  QString lastQuery_;
  QList<ChatMessage> results_;
  bool loading_ = false;
  std::optional<QString> error_;
  bool searched_ = false;
};

// The chat's kept results and the navigation bar over them.
class SearchNavigation : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool visible() const { return !results_.isEmpty(); }
  int index() const { return index_; }
  int count() const { return static_cast<int>(results_.size()); }
  const QList<ChatMessage>& results() const { return results_; }
  const QString& lastQuery() const { return lastQuery_; }
  bool canGoNewer() const { return index_ >= 1; }
  bool canGoOlder() const { return index_ >= 0 && index_ < count() - 1; }
  // "2/5 " then the query in «».
  QString positionText() const;
  QString queryText() const;

  void setPick(QList<ChatMessage> results, int index, QString query);
  // The event to scroll to after a step, if the step happened and the message has one.
  std::optional<QString> next();
  std::optional<QString> previous();
  // Results dropped, the query kept for the next opening.
  void close();

 Q_SIGNALS:
  void changed();

 private:
  std::optional<QString> currentEventId() const;
  QList<ChatMessage> results_;
  int index_ = -1;
  QString lastQuery_;
};

// The search page: the field, the hint, progress, failure and results list. `picked` tells
// the tapped row; the page does not close itself.
class SearchInRoomPage : public QWidget {
  Q_OBJECT
 public:
  SearchInRoomPage(SearchInRoomModel& model, QHash<QString, proto::RoomParticipant> members,
                   QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QListWidget* list() const { return list_; }

 Q_SIGNALS:
  void picked(int index);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  SearchInRoomModel* model_;
  QHash<QString, proto::RoomParticipant> members_;
  QLineEdit* field_;
  QWidget* clear_;
  QStackedWidget* area_;
  QLabel* message_;
  QListWidget* list_;
  QWidget* listPage_;
  // Drops what the rows laid out for results that are gone.
  std::function<void()> forgetRows_;
};

}  // namespace kiv::messenger
