// The native window on macOS: WKWebView in an NSWindow, run by NSApplication on the main thread,
// and the start-up failure message as an alert.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <string>

#include "core/log.h"
#include "korvane_agent/app/desktop/pieces.h"

namespace {

const core::log::Logger g_log("korvane-agent.window");

}  // namespace

// Ends the application's run loop when the window closes, opens new-window links in the browser,
// and notes the first load and a web process that dies before it.
@interface KorvaneWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
@property(nonatomic) const core::Host* host;
@property(nonatomic) BOOL loaded;
@property(nonatomic) BOOL failed;
@end

@implementation KorvaneWindowDelegate

- (void)windowWillClose:(NSNotification*)notification {
    [NSApp stop:nil];
    // stop: takes effect after the next event; post one so the loop returns now.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    if (!self.loaded) {
        self.loaded = YES;
        g_log.info(std::string("окно: интерфейс загружен: ") + webView.URL.absoluteString.UTF8String);
    }
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    if (!self.loaded) {
        self.failed = YES;
        [webView.window close];
        return;
    }
    g_log.error("окно: процесс веб-страницы завершён — загружаю заново");
    [webView reload];
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    NSString* address = action.request.URL.absoluteString;
    if (address.length > 0) {
        const std::string target = address.UTF8String;
        g_log.info("окно: ссылка в новом окне открыта в браузере: " + target);
        if (!self.host->open(target)) {
            g_log.warning("окно: не удалось открыть ссылку в браузере: " + target);
        }
    }
    return nil;
}

@end

namespace korvane_agent::desktop {

using launcher::WindowOutcome;

// WKWebView keeps its data in the application's container; a folder of our own needs macOS 14's
// data stores, so `profile_dir` is not used here.
WindowOutcome show_webview(const core::Host& host, const std::string& url, const std::filesystem::path&) {
    @autoreleasepool {
        [NSApplication sharedApplication];
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];

        const NSRect frame = NSMakeRect(0, 0, launcher::WINDOW_WIDTH, launcher::WINDOW_HEIGHT);
        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        window.releasedWhenClosed = NO;
        window.title = [NSString stringWithUTF8String:launcher::WINDOW_TITLE];
        window.contentMinSize = NSMakeSize(launcher::WINDOW_MIN_WIDTH, launcher::WINDOW_MIN_HEIGHT);
        [window center];

        KorvaneWindowDelegate* delegate = [[KorvaneWindowDelegate alloc] init];
        delegate.host = &host;
        WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:[[WKWebViewConfiguration alloc] init]];
        if (view == nil) {
            return {WindowOutcome::Kind::failed, "WKWebView could not be created"};
        }
        view.navigationDelegate = delegate;
        view.UIDelegate = delegate;
        window.contentView = view;
        window.delegate = delegate;

        NSURL* address = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
        [view loadRequest:[NSURLRequest requestWithURL:address]];
        [window makeKeyAndOrderFront:nil];
        [NSApp activateIgnoringOtherApps:YES];
        [NSApp run];

        window.delegate = nil;
        if (delegate.failed) {
            return {WindowOutcome::Kind::failed, "процесс веб-страницы завершился до показа страницы"};
        }
        return {WindowOutcome::Kind::closed, ""};
    }
}

void show_failure_dialog(const std::string& message, const std::filesystem::path& log_file) {
    @autoreleasepool {
        [NSApplication sharedApplication];
        NSAlert* alert = [[NSAlert alloc] init];
        alert.alertStyle = NSAlertStyleCritical;
        alert.messageText = [NSString stringWithUTF8String:message.c_str()];
        const std::string where = "Подробности в журнале: " + log_file.string();
        alert.informativeText = [NSString stringWithUTF8String:where.c_str()];
        [alert addButtonWithTitle:@"OK"];
        [NSApp activateIgnoringOtherApps:YES];
        [alert runModal];
    }
}

}  // namespace korvane_agent::desktop
