#include "WindowFixture.h"
#include "app/MonitorListView.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolButton>

#include <sys/stat.h>

namespace {

const char* const ThreeMonitors
    = "Name=Router\r\nType=PingMonitor\r\nInterval=60\r\nIP=127.0.0.9\r\nRetry=2\r\n\r\n"
      "Name=Сайт\r\nType=WebMonitor\r\nInterval=30\r\nURL=http://127.0.0.1:8080/\r\n\r\n"
      "Name=Router\r\nType=PingMonitor\r\nInterval=5\r\nIP=127.0.0.10\r\nRetry=3\r\n";

QStringList EditorKeys(TfmMain& AWindow)
{
    QStringList Keys;
    const QTableWidget* Config = Part<QTableWidget>(AWindow, "ServConfig");
    for (int Row = 0; Row < Config->rowCount(); ++Row)
        Keys << Config->item(Row, 0)->text();
    return Keys;
}

QStringList EditorValues(TfmMain& AWindow)
{
    QStringList Values;
    for (int Row = 0; Row < Part<QTableWidget>(AWindow, "ServConfig")->rowCount(); ++Row)
        Values << AWindow.EditorValueBox(Row)->text();
    return Values;
}

QAction* FindMenuAction(QMenu* AMenu, const QString& AText)
{
    for (QAction* Action : AMenu->actions())
        if (Action->text() == AText)
            return Action;
    return nullptr;
}

} // namespace

class TTestMain : public QObject {
    Q_OBJECT

private slots:
    void LayoutAndCaptions()
    {
        SHOWN_WINDOW(nullptr);
        QCOMPARE(W.windowTitle(), QStringLiteral("default.cfg[*] - Vardex"));
        QVERIFY(W.windowIcon().availableSizes().contains(QSize(48, 48)));
        QCOMPARE(W.size(), QSize(696, 480));
        QCOMPARE(W.menuBar()->height(), 25);
        QCOMPARE(W.statusBar()->height(), 19);
        QCOMPARE(Part<QWidget>(W, "Panel1")->width(), 185);
        QCOMPARE(Part<QSplitter>(W, "Splitter1")->handleWidth(), 3);
        QCOMPARE(Part<QSplitter>(W, "Splitter2")->handleWidth(), 3);
        QTreeWidget* Tree = Part<QTreeWidget>(W, "TreeView1");
        QCOMPARE(Tree->height(), 185);
        QCOMPARE(Tree->topLevelItemCount(), 1);
        QCOMPARE(Tree->topLevelItem(0)->text(0), QStringLiteral("Сервисы"));
        QCOMPARE(Tree->indentation(), 19);

        QTreeWidget* List = Part<QTreeWidget>(W, "ServList");
        QCOMPARE(List->headerItem()->text(0), QStringLiteral("Имя сервиса"));
        QCOMPARE(List->headerItem()->text(1), QStringLiteral("Посл. активность"));
        QCOMPARE(List->headerItem()->text(2), QStringLiteral("Статус"));
        QCOMPARE(List->columnWidth(0), 200);
        QCOMPARE(List->columnWidth(1), 150);
        QCOMPARE(List->columnWidth(2), 70);
        QCOMPARE(List->palette().color(QPalette::Base), QColor(0, 255, 255));
        QCOMPARE(List->selectionMode(), QAbstractItemView::SingleSelection);

        QTableWidget* Config = Part<QTableWidget>(W, "ServConfig");
        QCOMPARE(Config->horizontalHeaderItem(0)->text(), QStringLiteral("Key"));
        QCOMPARE(Config->horizontalHeaderItem(1)->text(), QStringLiteral("Value"));
        QCOMPARE(Config->columnWidth(0), 79);
        QCOMPARE(Config->columnWidth(1), 100);
        QCOMPARE(Config->rowHeight(0), 16);
        // An empty list: no rows, and the editor holds its single empty row.
        QCOMPARE(List->topLevelItemCount(), 0);
        QCOMPARE(Config->rowCount(), 1);
        QCOMPARE(EditorKeys(W), QStringList { "" });
        QCOMPARE(Part<QTimer>(W, "tmrCheck")->interval(), 1000);
    }

    // A larger window widens the editor and its values; keys are never cut, a value shows its
    // start, a long message is read whole in the status bar's tooltip.
    void TheLayoutGrows()
    {
        SHOWN_WINDOW(
            ("Name=W\nType=WebMonitor\nURL=http://127.0.0.1/" + std::string(300, 'x') + "\n").c_str());
        QTableWidget* Config = Part<QTableWidget>(W, "ServConfig");
        F.ClickRow(0);
        const int CertKey = int(EditorKeys(W).indexOf(QStringLiteral("CertExpiryDays")));
        QVERIFY(Config->columnWidth(0)
            >= Config->fontMetrics().horizontalAdvance(Config->item(CertKey, 0)->text()));
        QCOMPARE(W.EditorValueBox(2)->cursorPosition(), 0);
        W.resize(1200, 800);
        QTRY_VERIFY(Part<QWidget>(W, "Panel1")->width() > 185 + 100);
        QVERIFY(Config->columnWidth(1) > 100 + 100);
        const QString Long(500, QLatin1Char('m'));
        W.statusBar()->showMessage(Long);
        QCOMPARE(W.statusBar()->toolTip(), Long);
    }

    void MenuCommandsAndShortcuts()
    {
        TWindowFixture F(nullptr);
        TfmMain& W = *F.Window;
        const QList<QAction*> Menus = W.menuBar()->actions();
        QCOMPARE(Menus.size(), 2);
        QCOMPARE(Menus[0]->text(), QStringLiteral("Монитор"));
        QCOMPARE(Menus[1]->text(), QStringLiteral("Сервисы"));
        QStringList MonitorItems;
        for (QAction* Action : Menus[0]->menu()->actions())
            MonitorItems << (Action->isSeparator() ? QStringLiteral("-") : Action->text());
        QCOMPARE(
            MonitorItems, (QStringList { "Загрузить...", "Сохранить", "Сохранить как...", "-", "Выход" }));
        QMenu* Services = Menus[1]->menu();
        QAction* Create = FindMenuAction(Services, QStringLiteral("Создать"));
        QVERIFY(Create && Create->menu());
        QCOMPARE(Create->menu()->actions(),
            (QList<QAction*> { Part<QAction>(W, "acCreatePing"), Part<QAction>(W, "acCreateWeb"),
                Part<QAction>(W, "acCreateTcp"), Part<QAction>(W, "acCreateDns") }));
        QCOMPARE(Part<QAction>(W, "acCreatePing")->text(), QStringLiteral("&PingMonitor"));
        QCOMPARE(Part<QAction>(W, "acCreateWeb")->text(), QStringLiteral("WebMonitor"));
        QCOMPARE(Part<QAction>(W, "acCreateTcp")->text(), QStringLiteral("TcpMonitor"));
        QCOMPARE(Part<QAction>(W, "acCreateDns")->text(), QStringLiteral("DnsMonitor"));
        QCOMPARE(FindMenuAction(Services, QStringLiteral("Удалить")), Part<QAction>(W, "acMonitorDelete"));

        QCOMPARE(Part<QAction>(W, "acConfigLoad")->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
        QCOMPARE(Part<QAction>(W, "acConfigSave")->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
        QCOMPARE(Part<QAction>(W, "acMonitorExit")->shortcut(), QKeySequence(QStringLiteral("Alt+X")));
        QCOMPARE(Part<QAction>(W, "acMonitorDelete")->shortcut(), QKeySequence(Qt::Key_Delete));
        QVERIFY(Part<QAction>(W, "acConfigSaveAs")->shortcut().isEmpty());
        QVERIFY(!Part<QAction>(W, "acConfigLoad")->isEnabled());
    }

    void LoadsTheListAndShowsItUnselected()
    {
        TWindowFixture F(ThreeMonitors);
        TfmMain& W = *F.Window;
        QCOMPARE(W.ConfigFileName(), std::string("default.cfg"));
        QCOMPARE(W.Monitors().size(), size_t(3));
        QCOMPARE(F.List()->topLevelItemCount(), 0); // rows come with the first show
        QVERIFY(F.ShowActive());
        QCOMPARE(F.Captions(), (QStringList { "Router", "Сайт", "Router" }));
        QVERIFY(F.List()->selectedItems().isEmpty());
        for (int Row = 0; Row < 3; ++Row) {
            QCOMPARE(F.List()->topLevelItem(Row)->text(1), QString());
            QCOMPARE(F.List()->topLevelItem(Row)->text(2), QString());
        }
        QVERIFY(F.Reports.empty());
    }

    void MissingFileAsksForANameOnSave()
    {
        TWindowFixture F(nullptr);
        TfmMain& W = *F.Window;
        QCOMPARE(W.ConfigFileName(), std::string());
        // The status bar says where the list is read from until one is saved.
        QVERIFY(W.statusBar()->currentMessage().contains(F.Path("default.cfg").c_str()));
        QVERIFY(F.ShowActive());
        Part<QAction>(W, "acCreatePing")->trigger();
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(F.Dialogs, 1);
        // The file the next start reads is offered.
        QCOMPARE(F.Offered, std::string("default.cfg"));
        QCOMPARE(W.ConfigFileName(), std::string());
        QVERIFY(!QFile::exists(QStringLiteral("default.cfg")));
        // Cancelled once, the next save asks again; a chosen name is kept.
        F.NextFileName = F.Path("mine.cfg");
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(F.Dialogs, 2);
        QCOMPARE(W.ConfigFileName(), F.Path("mine.cfg"));
        QCOMPARE(W.statusBar()->currentMessage(),
            QStringLiteral("Список сохранён в %1, мониторов: 1").arg(F.Path("mine.cfg").c_str()));
        QCOMPARE(W.windowTitle(), QStringLiteral("mine.cfg[*] - Vardex"));
        QVERIFY(!W.isWindowModified());
        QCOMPARE(F.ReadFile("mine.cfg"),
            std::string(
                "Name=New "
                "PingMonitor\r\nType=PingMonitor\r\nInterval=0\r\nIP=127.0.0.1\r\nRetry=3\r\n\r\n\r\n"));
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(F.Dialogs, 2);
    }

    // Alt+X, the tray's Exit and the close button ask about unsaved changes; each answer does
    // what it says.
    void LeavingWithUnsavedChangesAsks()
    {
        struct TCase {
            const char* Name;
            std::function<void(TfmMain&)> Leave;
            QMessageBox::StandardButton Answer;
            bool Closed;
            const char* Saved;
        };
        const auto AltX = [](TfmMain& AWindow) { QTest::keyClick(&AWindow, Qt::Key_X, Qt::AltModifier); };
        const TCase Cases[] = {
            { "save", AltX, QMessageBox::Save, true, "Interval=15" },
            { "discard", AltX, QMessageBox::Discard, true, "Interval=60" },
            { "go back", AltX, QMessageBox::Cancel, false, "Interval=60" },
            { "tray exit", [](TfmMain& AWindow) { Part<QAction>(AWindow, "acMonitorExit")->trigger(); },
                QMessageBox::Save, true, "Interval=15" },
            { "close button", [](TfmMain& AWindow) { AWindow.close(); }, QMessageBox::Discard, true,
                "Interval=60" },
        };
        for (const TCase& Case : Cases) {
            SHOWN_WINDOW(ThreeMonitors);
            QVERIFY(!W.isWindowModified());
            F.ClickRow(0);
            QLineEdit* Interval = W.EditorValueBox(1);
            Interval->setFocus();
            Interval->selectAll();
            QTest::keyClicks(Interval, "15");
            F.NextAnswer = Case.Answer;
            Case.Leave(W);
            QVERIFY2(W.isWindowModified() == !Case.Closed, Case.Name);
            QCOMPARE(F.Questions.size(), 1);
            QVERIFY(F.Questions[0].contains(F.Path("default.cfg").c_str()));
            QVERIFY2(W.isVisible() != Case.Closed, Case.Name);
            QVERIFY2(F.ReadFile("default.cfg").find(Case.Saved) != std::string::npos, Case.Name);
        }
        // Nothing unsaved, nothing asked.
        SHOWN_WINDOW(ThreeMonitors);
        QTest::keyClick(&W, Qt::Key_X, Qt::AltModifier);
        QVERIFY(F.Questions.isEmpty());
        QVERIFY(!W.isVisible());
    }

    // A stop that cannot ask leaves the unsaved list beside the list file; the next start
    // offers it back, and a save or a refusal removes it.
    void AStopBySignalLeavesARecoveryFile()
    {
        for (const bool Restore : { true, false }) {
            SHOWN_WINDOW(ThreeMonitors);
            Part<QAction>(W, "acCreateTcp")->trigger();
            F.Window->CloseWithoutAsking();
            QVERIFY(F.Questions.isEmpty());
            QCOMPARE(F.ReadFile("default.cfg"), std::string(ThreeMonitors));
            QVERIFY(QFile::exists(QStringLiteral("default.cfg.recovery")));
            F.Window.reset();
            F.Open();
            F.NextAnswer = Restore ? QMessageBox::Yes : QMessageBox::No;
            QVERIFY(F.ShowActive());
            QCOMPARE(F.Questions.size(), 1);
            QVERIFY(F.Questions[0].contains(F.Path("default.cfg.recovery").c_str()));
            QCOMPARE(F.Window->Monitors().size(), size_t(Restore ? 4 : 3));
            QCOMPARE(F.Window->isWindowModified(), Restore);
            QCOMPARE(QFile::exists(QStringLiteral("default.cfg.recovery")), Restore);
            QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
            QCOMPARE(F.Dialogs, 0);
            QVERIFY(!QFile::exists(QStringLiteral("default.cfg.recovery")));
            QCOMPARE(F.ReadFile("default.cfg").find("Name=New TcpMonitor") != std::string::npos, Restore);
        }
    }

    // The list named on the command line is the one opened and saved.
    void TheListFileOfTheCommandLine()
    {
        TWindowFixture F(nullptr);
        F.WriteFile("services.cfg", "Name=S\nType=PingMonitor\nInterval=5\n");
        F.Window.reset();
        F.Open("services.cfg");
        TfmMain& W = *F.Window;
        QVERIFY(F.ShowActive());
        QCOMPARE(W.windowTitle(), QStringLiteral("services.cfg[*] - Vardex"));
        QCOMPARE(F.Captions(), QStringList { "S" });
        Part<QAction>(W, "acCreatePing")->trigger();
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(F.Dialogs, 0);
        QVERIFY(F.ReadFile("services.cfg").find("Name=New PingMonitor") != std::string::npos);
        QVERIFY(!QFile::exists(QStringLiteral("default.cfg")));
        // A list not there yet is offered by name at the first save.
        F.Window.reset();
        F.Open("new/list.cfg");
        Part<QAction>(*F.Window, "acCreatePing")->trigger();
        Part<QAction>(*F.Window, "acConfigSave")->trigger();
        QCOMPARE(F.Offered, std::string("new/list.cfg"));
    }

    void SaveAsAlwaysAsksAndACancelForgetsTheName()
    {
        TWindowFixture F(ThreeMonitors);
        TfmMain& W = *F.Window;
        Part<QAction>(W, "acConfigSaveAs")->trigger();
        QCOMPARE(F.Dialogs, 1);
        QCOMPARE(W.ConfigFileName(), std::string());
        F.NextFileName = F.Path("copy.cfg");
        Part<QAction>(W, "acConfigSave")->trigger();
        QCOMPARE(F.Dialogs, 2);
        QCOMPARE(F.ReadFile("copy.cfg"), MonitorListText(W.Monitors()));
        QCOMPARE(F.ReadFile("default.cfg"), std::string(ThreeMonitors));
    }

    void SelectingFillsTheEditor()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(0);
        QCOMPARE(EditorKeys(W), (QStringList { "Name", "Interval", "IP", "Retry" }));
        QCOMPARE(EditorValues(W), (QStringList { "Router", "60", "127.0.0.9", "2" }));
        F.ClickRow(1, 2);
        QCOMPARE(EditorKeys(W),
            (QStringList {
                "Name", "Interval", "URL", "VerifyTLS", "CertExpiryDays", "Retry", "Timeout", "Expect" }));
        QCOMPARE(EditorValues(W),
            (QStringList { "Сайт", "30", "http://127.0.0.1:8080/", "1", "0", "1", "10", "" }));
        // The way out of certificate checks is typed like any value.
        QLineEdit* Verify = W.EditorValueBox(3);
        Verify->selectAll();
        QTest::keyClicks(Verify, "0");
        QTest::keyClick(Verify, Qt::Key_Return);
        QVERIFY(!static_cast<TWebMonitor*>(W.Monitors()[1].Monitor.get())->VerifyTLS());
        Verify->selectAll();
        QTest::keyClicks(Verify, "1");
        QTest::keyClick(Verify, Qt::Key_Return);
        QVERIFY(static_cast<TWebMonitor*>(W.Monitors()[1].Monitor.get())->VerifyTLS());
        QTest::keyClick(F.List(), Qt::Key_Down);
        QCOMPARE(EditorValues(W), (QStringList { "Router", "5", "127.0.0.10", "3" }));
        // The key column cannot be edited.
        QVERIFY(!(Part<QTableWidget>(W, "ServConfig")->item(0, 0)->flags() & Qt::ItemIsEditable));
    }

    // A half-typed value is a draft: it reaches the monitor when committed, and Ctrl+S
    // commits it first.
    void AValueAppliesWhenCommitted()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(0);
        QLineEdit* Interval = W.EditorValueBox(1);
        Interval->setFocus();
        Interval->selectAll();
        std::vector<int32_t> Seen;
        for (char Digit : std::string("120")) {
            QTest::keyClick(Interval, Digit);
            Seen.push_back(W.Monitors()[0].Monitor->Interval());
        }
        QCOMPARE(Seen, (std::vector<int32_t> { 60, 60, 60 }));
        // Saved right after, with the focus still in the edit box.
        QTest::keyClick(Interval, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(Interval->text(), QStringLiteral("120"));
        QVERIFY(F.ReadFile("default.cfg").find("Name=Router\r\nType=PingMonitor\r\nInterval=120\r\n") == 0);
        // Another row takes what was typed for the one shown before.
        QTest::keyClick(Interval, Qt::Key_Backspace);
        F.ClickRow(2);
        QCOMPARE(W.Monitors()[0].Monitor->Interval(), 12);
        QVERIFY(F.Reports.empty());
    }

    // Port 8000 retyped as 99999 never passes through 9, 99, 999 or 9999: the monitor keeps
    // 8000 at every keystroke, and Enter refuses the whole value and shows 8000 again.
    void AHalfTypedPortIsNeverChecked()
    {
        SHOWN_WINDOW("Name=T\nType=TcpMonitor\nInterval=0\nHost=127.0.0.1\nPort=8000\n");
        F.ClickRow(0);
        QLineEdit* Port = W.EditorValueBox(3);
        QCOMPARE(Port->text(), QStringLiteral("8000"));
        Port->setFocus();
        Port->selectAll();
        const auto* Tcp = static_cast<const TTcpMonitor*>(W.Monitors()[0].Monitor.get());
        for (char Digit : std::string("99999")) {
            QTest::keyClick(Port, Digit);
            QCOMPARE(Tcp->Port(), 8000);
        }
        QTest::keyClick(Port, Qt::Key_Return);
        QCOMPARE(Tcp->Port(), 8000);
        QCOMPARE(Port->text(), QStringLiteral("8000"));
        QVERIFY(Tcp->BadValues().empty());
        QCOMPARE(W.statusBar()->currentMessage(),
            QStringLiteral("Значение не принято: Port «99999» не от 1 до 65535; остаётся 8000"));
    }

    void TypedNamesAreNotTakenOver()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(1);
        QLineEdit* Name = W.EditorValueBox(0);
        Name->end(false);
        QTest::keyClicks(Name, "xyz");
        QTest::keyClick(Name, Qt::Key_Return);
        QCOMPARE(Name->text(), QStringLiteral("Сайтxyz"));
        QCOMPARE(W.Monitors()[1].Name, std::string("Сайт"));
        F.ClickRow(0);
        F.ClickRow(1);
        QCOMPARE(Name->text(), QStringLiteral("Сайт"));
    }

    // In an edit box Del deletes a character, in the value editor and in the rename box;
    // Ctrl+S still saves from there.
    void DelInATextBoxEditsText()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(0);
        QLineEdit* IP = W.EditorValueBox(2);
        IP->setFocus();
        IP->setCursorPosition(0);
        QTest::keyClick(IP, Qt::Key_Delete);
        QCOMPARE(IP->text(), QStringLiteral("27.0.0.9"));
        // Leaving the box commits the value.
        F.List()->setFocus();
        QCOMPARE(static_cast<TPingMonitor*>(W.Monitors()[0].Monitor.get())->IP(), std::string("27.0.0.9"));

        QTest::keyClick(F.List(), Qt::Key_F2);
        auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(Editor);
        Editor->setCursorPosition(0);
        QTest::keyClick(Editor, Qt::Key_Delete);
        QCOMPARE(Editor->text(), QStringLiteral("outer"));
        QTest::keyClick(Editor, Qt::Key_S, Qt::ControlModifier);
        QTest::keyClick(Editor, Qt::Key_Return);
        QTRY_COMPARE(F.Captions(), (QStringList { "outer", "Сайт", "Router" }));
        QCOMPARE(W.Monitors().size(), size_t(3));
        QVERIFY(F.ReadFile("default.cfg").find("IP=27.0.0.9\r\n") != std::string::npos);
    }

    // Line breaks pasted into a value or a name become blanks: the saved file holds exactly
    // the monitors it held, however the pasted text is laid out.
    void PastedLineBreaksStayOnTheirLine()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(1);
        QLineEdit* URL = W.EditorValueBox(2);
        URL->setFocus();
        URL->end(false);
        QGuiApplication::clipboard()->setText(QStringLiteral("x\r\n\r\nName=Evil\r\nType=PingMonitor\t\x01"));
        QTest::keyClick(URL, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(URL->text(), QStringLiteral("http://127.0.0.1:8080/x Name=Evil Type=PingMonitor "));

        F.List()->setFocus();
        QTest::keyClick(F.List(), Qt::Key_F2);
        auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(Editor);
        Editor->selectAll();
        QGuiApplication::clipboard()->setText(QStringLiteral("Web\nType=PingMonitor\r\n\r\nName=Evil"));
        QTest::keyClick(Editor, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(Editor, Qt::Key_Return);
        QTRY_COMPARE(F.Captions(), (QStringList { "Router", "Web Type=PingMonitor Name=Evil", "Router" }));
        F.ClickRow(0);
        Part<QAction>(W, "acConfigSave")->trigger();

        TMonitorList Saved;
        QVERIFY(LoadMonitorList("default.cfg", Saved));
        QCOMPARE(Saved.size(), size_t(3));
        QCOMPARE(Saved[1].Name, std::string("Web Type=PingMonitor Name=Evil"));
        QCOMPARE(Saved[1].Monitor->TypeKey(), std::string("WebMonitor"));
        // The trailing blank goes with the trimming of the line.
        QCOMPARE(static_cast<TWebMonitor*>(Saved[1].Monitor.get())->URL(),
            std::string("http://127.0.0.1:8080/x Name=Evil Type=PingMonitor"));
    }

    // A list in Windows-1251 shows its Russian names and, with every row selected (which
    // writes the editor's values back), is saved byte for byte; so is a URL far longer than
    // a line edit's default limit.
    void LegacyListSurvivesSelectionAndSave()
    {
        const std::string Legacy
            = "Name=\xD0\xEE\xF3\xF2\xE5\xF0\r\nType=PingMonitor\r\nInterval=60\r\n"
              "IP=127.0.0.9\r\nRetry=2\r\n\r\n\r\n"
              "Name=\xD1\xE0\xE9\xF2\r\nType=WebMonitor\r\nInterval=30\r\nURL=http://127.0.0.1/"
            + std::string(40000, '\xE9') + "\r\n\r\n\r\n";
        SHOWN_WINDOW(Legacy.c_str());
        QCOMPARE(F.Captions(), (QStringList { "Роутер", "Сайт" }));
        F.ClickRow(0);
        F.ClickRow(1);
        QCOMPARE(W.EditorValueBox(2)->text().size(), 40000 + 17);
        F.ClickRow(0);
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(F.Reports.empty());
        QVERIFY(F.ReadFile("default.cfg") == Legacy);
    }

    // What the window does not understand is kept, and the operator is told once.
    // A hand-written list's problems, each with its line and reason, in the status bar and no
    // box; what was not understood is saved in its place, the header comment first.
    void ProblemsOfTheListAreSaidAndKept()
    {
        const std::string Text = "# Our services\r\n\r\n" + std::string(ThreeMonitors)
            + "\r\nName=Old\r\nType=pingmonitor\r\n\r\nName=W\r\nType=WebMonitor\r\nTimout=5\r\n\r\n\x1A "
              "tail";
        TWindowFixture F(Text.c_str());
        TfmMain& W = *F.Window;
        QVERIFY(F.Reports.empty());
        auto* Problems = Part<QToolButton>(W, "ListProblems");
        QCOMPARE(Problems->text(), QStringLiteral("Проблем в списке default.cfg: 2"));
        QCOMPARE(Problems->toolTip(),
            QStringLiteral(
                "default.cfg:21: block \"Old\": Type \"pingmonitor\" is not a kind of monitor; did you "
                "mean PingMonitor?\n"
                "default.cfg:25: block \"W\": Timout: a WebMonitor has no such key; did you mean Timeout?"));
        QVERIFY(F.ShowActive());
        QVERIFY(Problems->isVisible());
        Part<QAction>(W, "acConfigSave")->trigger();
        const std::string Saved = F.ReadFile("default.cfg");
        QVERIFY(Saved.starts_with("# Our services\r\n\r\n\r\nName=Router\r\n"));
        QVERIFY(Saved.find("Name=Old\r\nType=pingmonitor\r\n\r\n\r\nName=W\r\n") != std::string::npos);
        QVERIFY(Saved.ends_with("Timout=5\r\n\r\n\r\n\x1A tail"));
        QVERIFY(F.Reports.empty());
    }

    // A FIFO as default.cfg would block the window before it shows; it is refused with a
    // message, and a save asks for a name instead of writing into it.
    void NotARegularFileIsRefused()
    {
        TWindowFixture F(nullptr, true, [](const std::string& AFolder) {
            QVERIFY(::mkfifo((AFolder + "/default.cfg").c_str(), 0600) == 0);
        });
        QCOMPARE(F.Reports.size(), size_t(1));
        QCOMPARE(F.Reports[0].Text, QStringLiteral("File access denied: default.cfg is not a regular file."));
        QCOMPARE(F.Window->ConfigFileName(), std::string());
    }

    // The real dialog, without the hook: its settings, a folder that does not exist refused,
    // and the suffix added.
    void TheSaveDialog()
    {
        TWindowFixture F(ThreeMonitors);
        TfmMain& W = *F.Window;
        W.SaveDialogHook = nullptr;
        QStringList Missing;
        bool Checked = false;
        QTimer::singleShot(0, [&] {
            auto* Dialog = qobject_cast<TSaveConfigDialog*>(QApplication::activeModalWidget());
            QVERIFY(Dialog);
            QCOMPARE(Dialog->windowTitle(), QStringLiteral("Сохранение конфигурации..."));
            QCOMPARE(Dialog->nameFilters(),
                (QStringList {
                    QStringLiteral("Service List Files (*.cfg)"), QStringLiteral("All Files (*)") }));
            QCOMPARE(Dialog->defaultSuffix(), QStringLiteral("cfg"));
            QCOMPARE(Dialog->acceptMode(), QFileDialog::AcceptSave);
            QVERIFY(!Dialog->testOption(QFileDialog::DontConfirmOverwrite));
            QVERIFY(!Dialog->testOption(QFileDialog::ReadOnly));
            Dialog->FolderMissingHook = [&](const QString& AFolder) { Missing << AFolder; };
            Dialog->selectFile(QString::fromStdString(F.Path("no/such/list.cfg")));
            Dialog->accept();
            QVERIFY(Dialog->isVisible());
            Dialog->selectFile(QString::fromStdString(F.Path("copy")));
            Dialog->accept();
            Checked = true;
        });
        Part<QAction>(W, "acConfigSaveAs")->trigger();
        QVERIFY(Checked);
        QCOMPARE(Missing, QStringList { QString::fromStdString(F.Path("no/such")) });
        QCOMPARE(W.ConfigFileName(), F.Path("copy.cfg"));
        QCOMPARE(F.ReadFile("copy.cfg"), MonitorListText(W.Monitors()));
    }

    void DeleteTheMiddleOfThree()
    {
        SHOWN_WINDOW(ThreeMonitors);
        const std::weak_ptr<TServiceMonitor> Middle = W.Monitors()[1].Monitor;
        F.ClickRow(1);
        F.List()->setFocus();
        QTest::keyClick(F.List(), Qt::Key_Delete);
        QCOMPARE(F.Captions(), (QStringList { "Router", "Router" }));
        QVERIFY(F.List()->selectedItems().isEmpty());
        QCOMPARE(EditorValues(W), QStringList { "" });
        // Ctrl+Z brings it back in its place, settings and all, and selected.
        QTest::keyClick(F.List(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(F.Captions(), (QStringList { "Router", "Сайт", "Router" }));
        QCOMPARE(W.Monitors()[1].Monitor, Middle.lock());
        QCOMPARE(EditorValues(W)[2], QStringLiteral("http://127.0.0.1:8080/"));
        QVERIFY(!Part<QAction>(W, "acMonitorUndoDelete")->isEnabled());
        F.ClickRow(1);
        QTest::keyClick(F.List(), Qt::Key_Delete);
        // Del with nothing selected does nothing.
        QTest::keyClick(F.List(), Qt::Key_Delete);
        QCOMPARE(W.Monitors().size(), size_t(2));
        Part<QAction>(W, "acConfigSave")->trigger();
        TMonitorList Saved;
        QVERIFY(LoadMonitorList("default.cfg", Saved));
        QCOMPARE(Saved.size(), size_t(2));
        QCOMPARE(Saved[1].Monitor->Interval(), 5);
    }

    void DeletingTheLastEmptiesTheEditor()
    {
        SHOWN_WINDOW("Name=Only\nType=WebMonitor\n");
        F.ClickRow(0);
        Part<QAction>(W, "acMonitorDelete")->trigger();
        QCOMPARE(F.List()->topLevelItemCount(), 0);
        QCOMPARE(EditorValues(W), QStringList { "" });
    }

    // Create selects the new row with the cursor in the value its kind cannot guess, so typing
    // reaches the new monitor; no selected row, no editor to type into.
    void CreatesAreSeparateMonitors()
    {
        SHOWN_WINDOW(nullptr);
        QTableWidget* Config = Part<QTableWidget>(W, "ServConfig");
        QVERIFY(W.EditorValueBox(0)->isReadOnly());
        Part<QAction>(W, "acCreatePing")->trigger();
        QTest::keyClicks(QApplication::focusWidget(), "gw");
        Part<QAction>(W, "acCreatePing")->trigger();
        QCOMPARE(static_cast<TPingMonitor*>(W.Monitors()[0].Monitor.get())->IP(), std::string("gw"));
        const std::pair<const char*, const char*> Creates[]
            = { { "acCreateWeb", "URL" }, { "acCreateTcp", "Host" }, { "acCreateDns", "Query" } };
        for (const auto& [Action, Key] : Creates) {
            Part<QAction>(W, Action)->trigger();
            QCOMPARE(F.List()->currentItem(), F.List()->topLevelItem(F.List()->topLevelItemCount() - 1));
            const int Row = int(EditorKeys(W).indexOf(QString::fromLatin1(Key)));
            QCOMPARE(QApplication::focusWidget(), W.EditorValueBox(Row));
        }
        QCOMPARE(F.Captions(),
            (QStringList { "New PingMonitor", "New PingMonitor", "New WebMonitor", "New TcpMonitor",
                "New DnsMonitor" }));
        F.ClickRow(1);
        QCOMPARE(EditorValues(W), (QStringList { "New PingMonitor", "0", "127.0.0.1", "3" }));
        F.ClickRow(2);
        QCOMPARE(EditorKeys(W),
            (QStringList {
                "Name", "Interval", "URL", "VerifyTLS", "CertExpiryDays", "Retry", "Timeout", "Expect" }));
        F.ClickRow(3);
        QCOMPARE(
            EditorValues(W), (QStringList { "New TcpMonitor", "0", "127.0.0.1", "80", "10", "0", "1", "0" }));
        F.ClickRow(4);
        QCOMPARE(EditorKeys(W),
            (QStringList { "Name", "Interval", "Query", "Record", "Server", "Expect", "Timeout" }));
        QCOMPARE(EditorValues(W), (QStringList { "New DnsMonitor", "0", "example.com", "A", "", "", "5" }));
        // A click below the rows selects none and empties the editor.
        QTest::mouseClick(
            F.List()->viewport(), Qt::LeftButton, {}, QPoint(5, F.List()->viewport()->height() - 3));
        QVERIFY(F.List()->selectedItems().isEmpty());
        QCOMPARE(Config->rowCount(), 1);
        QCOMPARE(W.EditorValueBox(0)->text(), QString());
        QVERIFY(W.EditorValueBox(0)->isReadOnly());
    }

    void RenameInPlace()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(2, 2);
        F.List()->setFocus();
        QTest::keyClick(F.List(), Qt::Key_F2);
        auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(Editor);
        QCOMPARE(Editor->text(), QStringLiteral("Router"));
        Editor->selectAll();
        QTest::keyClicks(Editor, "DNS ");
        Editor->insert(QStringLiteral("сервер")); // keyClicks types ASCII only
        QTest::keyClick(Editor, Qt::Key_Return);
        // The edit box hands its text over on the next pass of the event loop.
        QTRY_COMPARE(F.Captions(), (QStringList { "Router", "Сайт", "DNS сервер" }));
        QCOMPARE(W.Monitors()[2].Name, std::string("DNS сервер"));
        QCOMPARE(W.Monitors()[0].Name, std::string("Router"));
        QCOMPARE(EditorValues(W).first(), QStringLiteral("DNS сервер"));
        Part<QAction>(W, "acConfigSave")->trigger();
        QVERIFY(F.ReadFile("default.cfg").find("Name=DNS сервер\r\nType=PingMonitor\r\nInterval=5\r\n")
            != std::string::npos);
    }

    void CtrlLDoesNothingAndAltXCloses()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(0);
        QLineEdit* Interval = W.EditorValueBox(1);
        Interval->setFocus();
        QTest::keyClick(Interval, Qt::Key_L, Qt::ControlModifier);
        QCOMPARE(F.Dialogs, 0);
        QCOMPARE(W.Monitors().size(), size_t(3));
        QVERIFY(W.isVisible());
        QTest::keyClick(Interval, Qt::Key_X, Qt::AltModifier);
        QVERIFY(!W.isVisible());
        QCOMPARE(Interval->text(), QStringLiteral("60"));
    }

    void StatusColumns()
    {
        SHOWN_WINDOW(ThreeMonitors);
        TServiceMonitor& First = *W.Monitors()[0].Monitor;
        QTreeWidgetItem* Row = F.List()->topLevelItem(0);
        const QImage Empty = Row->icon(0).pixmap(24, 12).toImage();
        First.SetStatus(msChecking);
        W.UpdateMonitorView(&First);
        QCOMPARE(Row->text(2), QStringLiteral("<->"));
        const QImage Checking = Row->icon(0).pixmap(24, 12).toImage();
        QVERIFY(Checking != Empty);
        First.SetStatus(msError);
        W.UpdateMonitorView(&First);
        QCOMPARE(Row->text(2), QStringLiteral("ERROR"));
        // Never seen alive: no time, even in error.
        QCOMPARE(Row->text(1), QString());
        const QImage Error = Row->icon(0).pixmap(24, 12).toImage();
        QVERIFY(Error != Checking && Error != Empty);
        F.Clock = EncodeDate(2024, 5, 17) + EncodeTime(13, 45, 30, 0);
        First.SetStatus(msOK);
        W.UpdateMonitorView(&First);
        QCOMPARE(Row->text(2), QStringLiteral("OK"));
        QCOMPARE(Row->text(1), DateTimeText(F.Clock));
        QVERIFY(Row->text(1).contains(QStringLiteral("13:45:30")));
        First.SetStatus(msError);
        W.UpdateMonitorView(&First);
        QCOMPARE(Row->text(1), DateTimeText(F.Clock));
        // The same monitor in two rows would be refreshed in both; other rows stay as they were.
        QCOMPARE(F.List()->topLevelItem(2)->text(2), QString());
    }

    void FilterAndSortLeaveTheListAlone()
    {
        TWindowFixture F(nullptr);
        TfmMain& W = *F.Window;
        auto A = F.Add("Alpha", 1);
        auto B = F.Add("Billing", 1);
        auto C = F.Add("Cache", 0);
        auto D = F.Add("shop", 1);
        B->Result = msError;
        B->Reason = "Connection refused.";
        F.Tick();
        const auto Shown = [&F] {
            QStringList Names;
            for (int I = 0; I < F.List()->topLevelItemCount(); ++I)
                if (!F.List()->topLevelItem(I)->isHidden())
                    Names << F.List()->topLevelItem(I)->text(0);
            return Names.join(',');
        };
        auto* Bar = Part<QWidget>(W, "ListFilterBar");
        auto* Box = Part<QLineEdit>(W, "FilterBox");
        QVERIFY(!Bar->isVisibleTo(&W));
        QCOMPARE(Part<QAction>(W, "acFilter")->shortcut(), QKeySequence(QKeySequence::Find));
        Part<QAction>(W, "acFilter")->trigger();
        QVERIFY(Bar->isVisibleTo(&W));
        // Name or reason, in any letter case; the count says how many of all are shown.
        const struct {
            const char* Text;
            bool OnlyFailing;
            const char* Rows;
        } Cases[] = {
            { "SHO", false, "shop" },
            { "refused", false, "Billing" },
            { "", true, "Billing" },
            { "L", true, "Billing" },
            { "zzz", false, "" },
            { "", false, "Alpha,Billing,Cache,shop" },
        };
        for (const auto& Case : Cases) {
            Box->setText(QString::fromLatin1(Case.Text));
            Part<QCheckBox>(W, "OnlyFailing")->setChecked(Case.OnlyFailing);
            QVERIFY2(Shown() == QString::fromLatin1(Case.Rows), qPrintable(Case.Text + (": " + Shown())));
            QCOMPARE(Part<QLabel>(W, "FilterCount")->text(),
                QStringLiteral("%1 из 4").arg(
                    Case.Rows[0] ? QString::fromLatin1(Case.Rows).count(',') + 1 : 0));
        }
        Box->setText(QStringLiteral("sho"));
        QTest::keyClick(Box, Qt::Key_Escape);
        QVERIFY(!Bar->isVisibleTo(&W));
        QCOMPARE(Shown(), QStringLiteral("Alpha,Billing,Cache,shop"));
        // The status column sorts failing first, then not checked, then OK; ties keep the
        // list's order; the third click gives the list's order back.
        QHeaderView* Header = F.List()->header();
        const auto Click = [&] { emit Header->sectionClicked(2); };
        Click();
        QCOMPARE(Shown(), QStringLiteral("Billing,Cache,Alpha,shop"));
        Click();
        QCOMPARE(Shown(), QStringLiteral("Alpha,shop,Cache,Billing"));
        Click();
        QCOMPARE(Shown(), QStringLiteral("Alpha,Billing,Cache,shop"));
        emit Header->sectionClicked(0);
        // A sorted list follows the verdicts; the file's order never changes.
        Click();
        D->Result = msError;
        F.Clock += 2.0 / 86400;
        F.Tick();
        QCOMPARE(Shown(), QStringLiteral("Billing,shop,Cache,Alpha"));
        QCOMPARE(W.Monitors()[3].Monitor, std::static_pointer_cast<TServiceMonitor>(D));
        (void)A, (void)C;
    }

    void RowActionsOpenAndCopyTheTargetWithoutItsPassword()
    {
        TWindowFixture F("Name=Shop\nType=WebMonitor\nURL=https://ops:secret@shop.example:8443/health?x=1\n\n"
                         "Name=Router\nType=PingMonitor\nIP=192.0.2.1\n");
        TfmMain& W = *F.Window;
        W.RefreshList();
        std::vector<QUrl> Opened;
        W.OpenUrlHook = [&Opened](const QUrl& AUrl) { Opened.push_back(AUrl); };
        const auto Menu = [&](int ARow) {
            F.List()->setCurrentItem(F.List()->topLevelItem(ARow));
            emit Part<TMonitorListView>(W, "ServList")->MenuRequested(QPoint());
            Part<QMenu>(W, "ServListPopupMenu")->hide();
        };
        Menu(0);
        QVERIFY(Part<QAction>(W, "acOpenInBrowser")->isVisible());
        Part<QAction>(W, "acOpenInBrowser")->trigger();
        QCOMPARE(
            Opened, std::vector<QUrl> { QUrl(QStringLiteral("https://ops@shop.example:8443/health?x=1")) });
        Part<QAction>(W, "acCopyTarget")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(),
            QStringLiteral("https://ops:***@shop.example:8443/health?x=1"));
        Menu(1);
        QVERIFY(!Part<QAction>(W, "acOpenInBrowser")->isVisible());
        Part<QAction>(W, "acCopyTarget")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("192.0.2.1"));
    }

    void DownSummaries()
    {
        const std::vector<TDownMonitor> Two { { "Billing", false }, { "Shop|2", true } };
        const struct {
            const char* Name;
            std::vector<TDownMonitor> Down;
            int MaxChars;
            QString Expected;
        } Cases[] = {
            { "none down", {}, 0, QString() },
            { "all named", Two, 0, QStringLiteral("в сбое 2 из 9: Billing, Shop|2 \u2713") },
            { "a tray's room", Two, 40, QStringLiteral("в сбое 2 из 9: Billing, Shop\u00A62 \u2713") },
            { "the rest as an ellipsis", Two, 30, QStringLiteral("в сбое 2 из 9: Billing, \u2026") },
            { "not even one fits", Two, 18, QStringLiteral("в сбое 2 из 9: \u2026") },
        };
        for (const auto& Case : Cases)
            QVERIFY2(DownSummaryText(Case.Down, 9, Case.MaxChars) == Case.Expected, Case.Name);
    }

    void DateTimeTexts()
    {
        QCOMPARE(DateTimeText(0), QString());
        const TDateTime Midnight = EncodeDate(2024, 5, 17);
        const QString Date = QLocale().toString(QDate(2024, 5, 17), QLocale::ShortFormat);
        QCOMPARE(DateTimeText(Midnight), Date);
        QVERIFY(DateTimeText(Midnight + EncodeTime(0, 0, 1, 0)).startsWith(Date + ' '));
        QVERIFY(DateTimeText(Midnight + EncodeTime(0, 0, 1, 0)).contains(QStringLiteral("00:00:01")));
    }

    void ShownAgainRebuildsTheRows()
    {
        SHOWN_WINDOW(ThreeMonitors);
        F.ClickRow(1);
        W.Monitors()[0].Name = "Renamed behind the list";
        W.hide();
        QVERIFY(F.ShowActive());
        QCOMPARE(F.Captions(), (QStringList { "Renamed behind the list", "Сайт", "Router" }));
        QVERIFY(F.List()->selectedItems().isEmpty());
    }

    void SaveErrorsAreReported()
    {
        SHOWN_WINDOW(ThreeMonitors);
        W.SetConfigFileName(F.Path("no/such/folder.cfg"));
        QTest::keyClick(F.List(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(F.Reports.size(), size_t(1));
        QCOMPARE(F.Reports[0].Text, QStringLiteral("File not found."));
        QCOMPARE(F.Reports[0].Caption, QStringLiteral("Vardex"));
        QCOMPARE(F.ReadFile("default.cfg"), std::string(ThreeMonitors));
    }

    void ReadErrorAtStartIsReportedAndTheWindowComesUp()
    {
        QTemporaryDir Dir;
        const QString Old = QDir::currentPath();
        QDir::setCurrent(Dir.path());
        // Opening this process's memory works; reading it from offset 0 fails.
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), QStringLiteral("default.cfg")));
        QStringList Seen;
        TApplication::SetErrorReportHook([&](const QString&, const QString& AText) { Seen << AText; });
        {
            TfmMain W;
            Part<QTimer>(W, "tmrCheck")->stop();
            QCOMPARE(Seen.size(), 1);
            QVERIFY(Seen[0].endsWith('.'));
            // A save must not replace a list it could not read.
            QCOMPARE(W.ConfigFileName(), std::string());
            W.show();
            QVERIFY(QTest::qWaitForWindowExposed(&W));
            QCOMPARE(Part<QTreeWidget>(W, "ServList")->topLevelItemCount(), 0);
        }
        TApplication::SetErrorReportHook({});
        QDir::setCurrent(Old);
    }
};

int main(int argc, char** argv)
{
    TApplication Application(argc, argv);
    TTestMain Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "TestMain.moc"
