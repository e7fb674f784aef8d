// Placeholder until the view is written.
export function Journal() {
  return <section class="view"><h1>Journal</h1></section>;
}
