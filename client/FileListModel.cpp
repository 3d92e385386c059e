/*
 * Keeps the server's file list as rows of shown text beside raw entry bytes, and puts them in
 * order in one pass after they were added at the end. A flag records whether the rows still stand
 * in order, so sorting a list that came in sorted costs nothing. Views follow along through Qt's
 * model signals.
 */
#include "FileListModel.h"

#include <algorithm>
#include <numeric>

#include "DisplayText.h"

void CFileListModel::Append(const std::string& entry) {
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    // A name with control bytes is shown on one line.
    m_rows.push_back({QString::fromUtf8(EscapeControlBytes(entry)), entry});
    endInsertRows();
    // One comparison is enough: while the flag is true the earlier rows are in order, so only the
    // new last pair can break it.
    if (row > 0 && Before(m_rows[size_t(row)].text, m_rows[size_t(row) - 1].text))
        m_bSorted = false;
}

bool CFileListModel::Before(const QString& a, const QString& b) {
    const int order = a.compare(b, Qt::CaseInsensitive);
    // README and readme are equal in the first comparison, so the exact one decides and puts
    // README first.
    return order != 0 ? order < 0 : a < b;
}

void CFileListModel::Sort() {
    if (m_bSorted)
        return;
    m_bSorted = true;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> order(m_rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        return Before(m_rows[size_t(a)].text, m_rows[size_t(b)].text);
    });
    std::vector<SRow> sorted;
    sorted.reserve(m_rows.size());
    std::vector<int> newRow(m_rows.size());
    // order maps a new place to its old row, newRow the other way round. Rows b, c, a give order
    // 2, 0, 1 and newRow 1, 2, 0.
    for (size_t at = 0; at < order.size(); ++at) {
        newRow[size_t(order[at])] = int(at);
        sorted.push_back(std::move(m_rows[size_t(order[at])]));
    }
    m_rows = std::move(sorted);
    // The selection and the caret stay on their entries.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.push_back(index.isValid() ? createIndex(newRow[size_t(index.row())], 0)
                                        : QModelIndex());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void CFileListModel::Clear() {
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    m_bSorted = true;
    endResetModel();
}

int CFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= Count())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return m_rows[size_t(index.row())].text;
    case Qt::UserRole:
        return QByteArray::fromStdString(m_rows[size_t(index.row())].entry);
    default:
        return {};
    }
}
