// Placeholder until the view is written.
export function Settings() {
  return <section class="view"><h1>Settings</h1></section>;
}
