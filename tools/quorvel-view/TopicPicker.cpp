/*
 * Runs a modal dialog over the given topics and returns the chosen names once it closes. The
 * list's selection is the only state: it decides whether Watch can be pressed, and it is read back
 * after the dialog was accepted.
 */
#include "TopicPicker.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

QStringList pickTopics(const std::vector<TopicListing> &topics) {
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("quorvel-view: topics"));
  auto *list = new QListWidget;
  // A click chooses a topic or leaves it again.
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  for (const TopicListing &topic : topics) {
    const QString name = QString::fromStdString(topic.name);
    auto *item = new QListWidgetItem(QStringLiteral("%1  (%2)").arg(name, QString::fromStdString(topic.database)), list);
    // The label also shows the database, so the bare name is stored apart for the result.
    item->setData(Qt::UserRole, name);
    item->setToolTip(QString::fromStdString(topic.definition));
  }
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton *watch = buttons->button(QDialogButtonBox::Ok);
  watch->setText(QStringLiteral("Watch"));
  // Nothing is selected yet, and the signal below comes only with a change.
  watch->setEnabled(false);
  QObject::connect(list, &QListWidget::itemSelectionChanged, &dialog,
                   [=] { watch->setEnabled(!list->selectedItems().isEmpty()); });
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, [&dialog](QListWidgetItem *item) {
    // The clicks of a double click toggle the item and may leave it unselected, so it is selected
    // explicitly before the dialog closes.
    item->setSelected(true);
    dialog.accept();
  });
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  auto *layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral("Choose the topics to watch:")));
  layout->addWidget(list);
  layout->addWidget(buttons);
  dialog.resize(480, 320);
  if (dialog.exec() != QDialog::Accepted) return QStringList();
  QStringList names;
  // Walking the list returns the names in its order, not in the order of the clicks.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) names << list->item(i)->data(Qt::UserRole).toString();
  return names;
}
