// The window in the user's language. ctest runs this program under LANG=en_US.UTF-8,
// ru_RU.UTF-8 and C, with VARDEX_TEST_LANGUAGE naming the language to expect ("en" or "ru"):
// under English no Cyrillic text is left but the user's own, under Russian and C the texts
// are the window's Russian ones.
#include "WindowFixture.h"
#include "app/Language.h"
#include "app/RowTips.h"
#include "notify/DBusNotifier.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEngine>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

namespace {

const bool GEnglish = qEnvironmentVariable("VARDEX_TEST_LANGUAGE") == QLatin1String("en");
// The user's data: names in the list may be in any language.
const QString GUserName = QStringLiteral("Сервер");

// What a widget paints as text, caught at the paint engine.
class TTextEngine : public QPaintEngine {
public:
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override { }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { }
    void drawPath(const QPainterPath&) override { }
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override { }
    void drawTextItem(const QPointF&, const QTextItem& AItem) override { Texts << AItem.text(); }
    Type type() const override { return QPaintEngine::User; }
    QStringList Texts;
};

class TTextDevice : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return &Engine; }
    int metric(PaintDeviceMetric AMetric) const override
    {
        switch (AMetric) {
        case PdmWidth:
            return 500;
        case PdmHeight:
            return 300;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 1;
        }
    }
    mutable TTextEngine Engine;
};

// Every text the window shows: widgets, menus and their actions (the tray menu's too), the
// list's headers, rows and tooltips, the editor's headers and the status bar.
QStringList WindowTexts(TfmMain& AWindow)
{
    QStringList Texts { AWindow.windowTitle(), AWindow.statusBar()->currentMessage() };
    for (QWidget* Widget : AWindow.findChildren<QWidget*>()) {
        Texts << Widget->windowTitle() << Widget->toolTip() << Widget->statusTip() << Widget->whatsThis();
        if (auto* Button = qobject_cast<QAbstractButton*>(Widget))
            Texts << Button->text();
        if (auto* Label = qobject_cast<QLabel*>(Widget))
            Texts << Label->text();
        if (auto* Menu = qobject_cast<QMenu*>(Widget))
            Texts << Menu->title();
    }
    for (QAction* Action : AWindow.findChildren<QAction*>())
        Texts << Action->text() << Action->toolTip() << Action->statusTip() << Action->iconText();
    for (QTreeWidget* Tree : AWindow.findChildren<QTreeWidget*>()) {
        QList<QTreeWidgetItem*> Items { Tree->headerItem() };
        for (int Row = 0; Row < Tree->topLevelItemCount(); ++Row)
            Items << Tree->topLevelItem(Row);
        for (QTreeWidgetItem* Item : Items)
            for (int Column = 0; Column < Tree->columnCount(); ++Column)
                Texts << Item->text(Column) << Item->toolTip(Column);
    }
    const auto* Editor = Part<QTableWidget>(AWindow, "ServConfig");
    for (int Column = 0; Column < Editor->columnCount(); ++Column)
        Texts << Editor->horizontalHeaderItem(Column)->text();
    return Texts;
}

QStringList PaintedTexts(QWidget& AWidget)
{
    TTextDevice Device;
    AWidget.render(&Device);
    return Device.Engine.Texts;
}

bool Cyrillic(QString AText)
{
    AText.remove(GUserName);
    return std::any_of(
        AText.begin(), AText.end(), [](QChar C) { return C.unicode() >= 0x400 && C.unicode() < 0x530; });
}

} // namespace

class TTestLanguage : public QObject {
    Q_OBJECT

private slots:
    void LanguageOfTheUsersList()
    {
        const struct {
            QStringList Languages;
            TUiLanguage Expected;
        } Cases[] = {
            { { "C" }, TUiLanguage::ulRussian },
            { { "ru-RU", "ru-Cyrl-RU", "ru" }, TUiLanguage::ulRussian },
            { { "uk", "ru", "en" }, TUiLanguage::ulRussian },
            { { "en-US", "en" }, TUiLanguage::ulEnglish },
            { { "de-DE", "de" }, TUiLanguage::ulEnglish },
            { { "de", "ru" }, TUiLanguage::ulRussian },
            { {}, TUiLanguage::ulEnglish },
        };
        for (const auto& Case : Cases)
            QCOMPARE(UiLanguageOf(Case.Languages), Case.Expected);
        QCOMPARE(UiLanguageOf(QLocale::system().uiLanguages()),
            GEnglish ? TUiLanguage::ulEnglish : TUiLanguage::ulRussian);
    }

    void EveryTextInOneLanguage()
    {
        // Started without a list file, with two blocks it cannot read in a second list.
        TWindowFixture F(nullptr);
        TfmMain& W = *F.Window;
        const QString Hint = W.statusBar()->currentMessage();
        QVERIFY(Hint.contains(QDir(F.FDir.path()).absoluteFilePath(QStringLiteral("default.cfg"))));
        auto Failing = F.Add(GUserName.toStdString(), 1);
        Failing->Result = msError;
        Failing->Reason = "HTTP/1.1 500 Internal Server Error";
        Failing->CertNotAfter = UnixNow() + 3 * 86400 + 60;
        auto Web = std::make_shared<TWebMonitor>();
        Web->SetURL("https://operator:secret@example.test/health");
        W.Monitors().push_back({ "Web", Web });
        W.RefreshList();
        F.Tick();
        QVERIFY(F.ShowActive());
        F.ClickRow(0);
        const QStringList Texts = WindowTexts(W);
        QVERIFY(Texts.contains(GUserName));
        const QStringList Chart = PaintedTexts(*Part<QWidget>(W, "HistoryChart"));
        QVERIFY(Chart.size() >= 8);
        const QString Folded
            = TDBusNotifier::Body({ GUserName.toStdString(), false, "Request timed out.", 3 }, false);
        TSaveConfigDialog Dialog(&W);
        // Qt's own texts follow the window's language.
        const QString Cancel
            = QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text();
        const QTreeWidgetItem* Row = F.List()->topLevelItem(1);
        QCOMPARE(Row->toolTip(0).section(QLatin1Char('\n'), 0, 0), QStringLiteral("Web"));
        QVERIFY(!Row->toolTip(0).contains(QStringLiteral("secret")));
        QVERIFY(DateTimeText(EncodeDate(2024, 5, 17)).contains(QStringLiteral("2024")));

        if (GEnglish) {
            for (const QString& Text :
                Texts + Chart + QStringList { Hint, Folded, Dialog.windowTitle(), Cancel })
                QVERIFY2(!Cyrillic(Text), qPrintable(Text));
            QCOMPARE(Row->toolTip(0),
                QStringLiteral("Web\nWeb monitor: https://operator:***@example.test/health"));
            const std::string Expiry
                = CertificateExpiryText({ Failing->CertNotAfter, Failing->CertNotAfter }, UnixNow());
            QVERIFY(F.List()->topLevelItem(0)->toolTip(2).endsWith(" ms\n" + QString::fromStdString(Expiry)));
            QCOMPARE(Folded, QStringLiteral("Request timed out.\nChanges in the last minute: 3"));
            return;
        }
        // The window's captions, as they have always been.
        QCOMPARE(W.menuBar()->actions()[0]->text(), QStringLiteral("Монитор"));
        QCOMPARE(W.menuBar()->actions()[1]->text(), QStringLiteral("Сервисы"));
        QStringList Actions;
        for (const char* Name : { "acConfigLoad", "acConfigSave", "acConfigSaveAs", "acMonitorExit",
                 "acCreatePing", "acCreateWeb", "acMonitorDelete", "acTrayShow" })
            Actions << Part<QAction>(W, Name)->text();
        QCOMPARE(Actions,
            (QStringList { "Загрузить...", "Сохранить", "Сохранить как...", "Выход", "&PingMonitor",
                "WebMonitor", "Удалить", "Показать" }));
        QCOMPARE(F.List()->headerItem()->text(1), QStringLiteral("Посл. активность"));
        QCOMPARE(Dialog.windowTitle(), QStringLiteral("Сохранение конфигурации..."));
        for (const char* Label : { "Последний час", "Последние сутки", "сейчас" })
            QVERIFY(Chart.contains(QString::fromUtf8(Label)));
        // The texts Vardex adds are Russian too, the networking layer's reasons aside.
        QCOMPARE(
            Row->toolTip(0), QStringLiteral("Web\nВеб-монитор: https://operator:***@example.test/health"));
        const QStringList StatusTip = F.List()->topLevelItem(0)->toolTip(2).split(QLatin1Char('\n'));
        QCOMPARE(StatusTip.size(), 3);
        QCOMPARE(StatusTip[0], QStringLiteral("HTTP/1.1 500 Internal Server Error"));
        QVERIFY(StatusTip[1].startsWith(QStringLiteral("Последняя проверка: ")));
        QVERIFY(StatusTip[2].startsWith(QStringLiteral("Сертификат истекает через 3 дн., ")));
        QCOMPARE(Folded, QStringLiteral("Request timed out.\nИзменений за минуту: 3"));
        QVERIFY(Cyrillic(Hint));
        QCOMPARE(Cancel, QStringLiteral("Отмена"));
    }

    void UnreadBlocksMessage()
    {
        TWindowFixture F("Name=A\r\nType=Odd\r\n\r\nName=B\r\nType=Odd\r\n");
        QCOMPARE(F.Reports.size(), size_t(1));
        QCOMPARE(F.Reports[0].Text,
            GEnglish ? QStringLiteral(
                "2 blocks of default.cfg were not understood; they are kept and saved with the list")
                     : QStringLiteral(
                         "В файле default.cfg не понято блоков: 2; они сохраняются и записываются вместе со "
                         "списком"));
    }
};

int main(int argc, char** argv)
{
    TApplication Application(argc, argv);
    TTestLanguage Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "TestLanguage.moc"
