/*
 * Builds the owner-drawn grid on a Qt table view: a model that asks the owner's OnCellText for
 * every text, a selection model that checks each selection change against CanSelect, and a
 * delegate and header that fill the background, set the pen and then call OnDrawCell. Grid row 0
 * is the header, so model row r is grid row r + 1, and each crossing between the two adds or
 * subtracts one. Column 0 is a real model column, kept out of the selection by its item flags and
 * by CanSelect. Invalidate tells the model that everything changed, so the view asks for every
 * text again.
 */
#include "configtool/DrawGrid.hpp"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>

// Holds only the counts; texts are fetched from the grid each time they are asked for. A grid of 3
// rows gives a model of 2 rows, because grid row 0 is drawn by the header.
class TDrawGridModel : public QAbstractTableModel {
public:
    // The fixed row is the view's header; the model holds the rows below it.
    TDrawGridModel(TDrawGrid& grid, int cols, int rows)
        : QAbstractTableModel(&grid), grid_(grid), cols_(cols), rows_(rows - 1)
    {
    }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : cols_; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || !grid_.OnCellText)
            return {};
        // Model row 0 is grid row 1.
        return grid_.OnCellText(index.column(), index.row() + 1);
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal || !grid_.OnCellText)
            return {};
        // Each header section is grid row 0 of that column.
        return grid_.OnCellText(section, 0);
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        // The fixed column can be shown and drawn but never selected.
        if (index.column() == 0)
            return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }

    void AllChanged()
    {
        // Tells the view that every cell and every header section may have changed, so it asks for
        // all texts again.
        emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1), {Qt::DisplayRole});
        emit headerDataChanged(Qt::Horizontal, 0, cols_ - 1);
    }

private:
    TDrawGrid& grid_;
    const int cols_;
    const int rows_;
};

namespace {

// Every change of the selected cell passes here, whatever asked for it (mouse,
// keys, the program), so a refused cell can never become selected.
class TVetoSelection : public QItemSelectionModel {
public:
    TVetoSelection(QAbstractItemModel* model, TDrawGrid& grid) : QItemSelectionModel(model, &grid), grid_(grid) {}

    void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override
    {
        // A refused cell returns without any change, so the current cell stays where it was; an
        // invalid index passes, which clears the current cell.
        if (index.isValid() && !grid_.CanSelect(index.column(), index.row() + 1))
            return;
        QItemSelectionModel::setCurrentIndex(index, command);
    }

    void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override
    {
        // Sends the single index through the overload that takes a selection, so both paths pass
        // the same check.
        QItemSelectionModel::select(QItemSelection(index, index), command);
    }

    void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override
    {
        // One refused index refuses the whole selection.
        for (const QModelIndex& index : selection.indexes())
            if (!grid_.CanSelect(index.column(), index.row() + 1))
                return;
        QItemSelectionModel::select(selection, command);
    }

private:
    TDrawGrid& grid_;
};

class TDrawGridDelegate : public QStyledItemDelegate {
public:
    explicit TDrawGridDelegate(TDrawGrid& grid) : QStyledItemDelegate(&grid), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int col = index.column();
        const int row = index.row() + 1;
        const bool fixed = col == 0;
        // The selected cell comes from the grid's current index, not from the item's state, so
        // only the current cell is highlighted.
        const bool selected = !fixed && col == grid_.Col() && row == grid_.Row();
        const QPalette& palette = option.palette;
        painter->save();
        painter->fillRect(option.rect, fixed      ? palette.button()
                                       : selected ? palette.highlight()
                                                  : palette.base());
        // The pen is set before OnDrawCell, so text the owner draws matches the background chosen
        // here.
        painter->setPen(fixed      ? palette.buttonText().color()
                        : selected ? palette.highlightedText().color()
                                   : palette.text().color());
        painter->setFont(option.font);
        if (grid_.OnDrawCell)
            grid_.OnDrawCell(*painter, col, row, option.rect);
        if (selected && grid_.hasFocus()) {
            painter->setPen(QPen(palette.highlightedText().color(), 1, Qt::DotLine));
            // The dotted focus frame is shrunk by one pixel so its right and bottom edges stay
            // inside the cell.
            painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
        }
        painter->restore();
    }

private:
    TDrawGrid& grid_;
};

// The fixed row: stays in place while the cells below it scroll, drawn by
// the owner like every other cell.
class TFixedRow : public QHeaderView {
public:
    explicit TFixedRow(TDrawGrid& grid) : QHeaderView(Qt::Horizontal, &grid), grid_(grid)
    {
        setSectionsClickable(false);
        setHighlightSections(false);
        setSectionResizeMode(QHeaderView::Fixed);
        // Fixed sizes and a zero minimum let the owner set any column width, even a very narrow
        // one.
        setMinimumSectionSize(0);
    }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int section) const override
    {
        painter->save();
        painter->fillRect(rect, palette().button());
        painter->setPen(palette().buttonText().color());
        painter->setFont(font());
        if (grid_.OnDrawCell)
            grid_.OnDrawCell(*painter, section, 0, rect);
        painter->setPen(palette().mid().color());
        // The table's own grid lines do not reach the header, so the right and bottom edges are
        // drawn here.
        painter->drawLine(rect.topRight(), rect.bottomRight());
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->restore();
    }

private:
    TDrawGrid& grid_;
};

}  // namespace

TDrawGrid::TDrawGrid(int colCount, int rowCount, QWidget* parent)
    : QTableView(parent), model_(new TDrawGridModel(*this, colCount, rowCount))
{
    // The selection model is set after setModel, because setModel installs a new selection model
    // of its own.
    setHorizontalHeader(new TFixedRow(*this));
    setModel(model_);
    setSelectionModel(new TVetoSelection(model_, *this));
    setItemDelegate(new TDrawGridDelegate(*this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The first cell that can be selected, as a grid starts.
    selectionModel()->setCurrentIndex(model_->index(0, 1), QItemSelectionModel::ClearAndSelect);
    // Repaint the old and the new selected cell as the selection moves.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, viewport(),
            [this] { viewport()->update(); });
}

TDrawGrid::~TDrawGrid() = default;

int TDrawGrid::ColCount() const
{
    return model_->columnCount({});
}

int TDrawGrid::RowCount() const
{
    return model_->rowCount({}) + 1;
}

int TDrawGrid::Col() const
{
    // -1 when there is no current cell.
    return currentIndex().isValid() ? currentIndex().column() : -1;
}

int TDrawGrid::Row() const
{
    return currentIndex().isValid() ? currentIndex().row() + 1 : -1;
}

bool TDrawGrid::CanSelect(int col, int row) const
{
    // Column 0 and row 0 are the fixed ones, so they are refused along with anything out of range.
    if (col <= 0 || row <= 0 || col >= ColCount() || row >= RowCount())
        return false;
    return !OnSelectCell || OnSelectCell(col, row);
}

bool TDrawGrid::SelectCell(int col, int row)
{
    if (!CanSelect(col, row))
        return false;
    const QModelIndex index = model_->index(row - 1, col);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    scrollTo(index);
    // True only when the requested cell really is current afterwards.
    return Col() == col && Row() == row;
}

int TDrawGrid::RowHeight(int row) const
{
    // Row 0 is the header, so its height is the header's height.
    return row == 0 ? horizontalHeader()->height() : rowHeight(row - 1);
}

void TDrawGrid::SetDefaultRowHeight(int height)
{
    verticalHeader()->setDefaultSectionSize(height);
    // The header is given the same height, so the fixed row matches the other rows.
    horizontalHeader()->setFixedHeight(height);
}

int TDrawGrid::ClientWidth() const
{
    return viewport()->width();
}

void TDrawGrid::Invalidate()
{
    model_->AllChanged();
    viewport()->update();
}

void TDrawGrid::keyPressEvent(QKeyEvent* event)
{
    // The owner hears the key before the table moves the selection, so the selected cell it sees
    // is still the one the key was pressed on.
    if (OnKeyDown)
        OnKeyDown(event->key());
    QTableView::keyPressEvent(event);
}

void TDrawGrid::resizeEvent(QResizeEvent* event)
{
    // The base class runs first, so the viewport already has its new size when OnResize reads
    // ClientWidth.
    QTableView::resizeEvent(event);
    if (OnResize)
        OnResize();
}
