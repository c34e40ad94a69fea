#pragma once

#include "ScriptedServices.h"
#include "Unit1.h"

#include <QAbstractItemModelTester>
#include <QListView>
#include <QTest>

#include <memory>

// The main window over a scripted world, shown, with Qt's model checker watching the grid and
// the port list through everything a test does. A test's init() calls open(), its cleanup()
// close().
class FormFixture {
public:
    std::unique_ptr<ScriptedWorld> world;
    std::unique_ptr<TForm1> form;

    void open()
    {
        world = std::make_unique<ScriptedWorld>();
        form = std::make_unique<TForm1>(world->services());
        gridChecker_ = std::make_unique<QAbstractItemModelTester>(
            &form->grid(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        listChecker_ = std::make_unique<QAbstractItemModelTester>(
            control<QListView>("CheckListBox1")->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    void close()
    {
        if (world)
            world->release();
        gridChecker_.reset();
        listChecker_.reset();
        form.reset();
        // A survey's worker may still be on its way out; the world it reads goes only after it.
        QTRY_VERIFY(!TGetThread::anyLeft());
        world.reset();
    }

    template <typename T>
    T* control(const char* name) { return form->findChild<T*>(QString::fromLatin1(name)); }

private:
    std::unique_ptr<QAbstractItemModelTester> gridChecker_;
    std::unique_ptr<QAbstractItemModelTester> listChecker_;
};
