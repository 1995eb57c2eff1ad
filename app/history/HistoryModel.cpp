#include "app/history/HistoryWindow.h"

#include "app/widgets/LocalText.h"

#include <QColor>

#include "core/ExchangeLog.h"

namespace console {

namespace {

constexpr int kPage = 200;

QString Utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void HistoryModel::Reset(history::HistoryStore* store, history::HistoryFilter filter) {
  beginResetModel();
  store_ = store;
  filter_ = std::move(filter);
  rows_.clear();
  total_ = 0;
  if (store_) {
    total_ = store_->Count(filter_);
    rows_ = store_->Rows(filter_, kPage, 0);
  }
  endResetModel();
}

void HistoryModel::SetRows(std::vector<history::HistoryRow> rows) {
  beginResetModel();
  store_ = nullptr;
  filter_ = {};
  rows_ = std::move(rows);
  total_ = static_cast<std::int64_t>(rows_.size());
  endResetModel();
}

const history::HistoryRow* HistoryModel::RowAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  const history::HistoryRow* r = RowAt(index.row());
  if (!r) return {};
  if (role == Qt::ToolTipRole && index.column() == kUrl) return FromLocal8(r->url);
  if (role == Qt::ToolTipRole && index.column() == kNumber && r->sequence)
    return QString("#%1 in the run that sent it").arg(r->sequence);
  if (role == Qt::ToolTipRole && index.column() == kSize)
    return QString("%1 bytes received, %2 bytes decoded").arg(r->receivedBytes).arg(r->replyBytes);
  // Failures stand out, whichever code says so.
  if (role == Qt::ForegroundRole && r->Failed()) return QColor(0xa0, 0, 0);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kNumber: return QVariant::fromValue<qlonglong>(r->id);
    case kStarted: return Utf8(r->startedAt);
    case kFunction: return FromLocal8(r->function);
    case kUrl: return FromLocal8(r->url);
    case kHttp: return r->httpStatus ? QVariant(r->httpStatus) : QVariant();
    case kAnswer: return FromLocal8(r->answerCode);
    case kResult: return r->resultCode ? QVariant(r->resultCode) : QVariant();
    case kTotal: return QString::number(r->totalMs, 'f', 0);
    case kSize: return FromLocal8(core::SizesText(r->receivedBytes, r->replyBytes));
    case kState: return Utf8(r->state);
    case kEnvironment: return FromLocal8(r->environment);
  }
  return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const names[kColumns] = {"#",      "Started (UTC)", "Function", "URL",   "HTTP",       "Answer",
                                              "Worker", "Total ms",      "Reply size", "State", "Environment"};
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
  if (role == Qt::ToolTipRole) {
    switch (section) {
      case kNumber: return QString("The entry's number in the history; it stays as long as the entry");
      case kAnswer: return QString("The service's answer: the code its reply carried, or a SOAP fault's code");
      case kResult: return QString("The worker's own code when it failed (1008, 1009: transport, binding, fault)");
      case kSize: return QString("The bytes received on the wire, and the reply data they decoded to");
      case kEnvironment: return QString("The console's environment the request ran in");
      default: return {};
    }
  }
  if (role != Qt::DisplayRole) return {};
  return QString(names[section]);
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && store_ && static_cast<std::int64_t>(rows_.size()) < total_;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  std::vector<history::HistoryRow> more = store_->Rows(filter_, kPage, static_cast<int>(rows_.size()));
  if (more.empty()) {
    total_ = static_cast<std::int64_t>(rows_.size());
    return;
  }
  beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows_.size() + more.size()) - 1);
  rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  endInsertRows();
}

}  // namespace console
