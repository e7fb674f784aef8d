// Placeholder until the view is written.
export function Sessions() {
  return <section class="view"><h1>Sessions</h1></section>;
}
