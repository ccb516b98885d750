Feature: Hostile queries end in time with their error, and the process goes on

  # Each query here would hold far more than its budget, or run far longer
  # than its deadline, if anything on its road held its rows, left a value
  # it keeps uncharged or never read the clock.

  Scenario: A three-hop count over a complete graph runs to its deadline, holding nothing
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 120) AS i CREATE (:V {i: i})
      """
    And having executed:
      """
      MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b)
      """
    And the query memory budget is 64 MiB
    And the query deadline is 1000 ms
    When executing query:
      """
      MATCH (a:V)-->(b)-->(c)-->(d) RETURN count(*) AS n
      """
    Then a TransactionTimedOut should be raised at runtime: *
    When executing query:
      """
      MATCH (a:V)-->(b)-->(c)-->(d) RETURN sum(d.i) AS n
      """
    Then a TransactionTimedOut should be raised at runtime: *

  Scenario: A count over more rows than the budget could hold comes out
    Given an empty graph
    And the query memory budget is 16 MiB
    When executing query:
      """
      UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b RETURN count(*) AS n, sum(b) AS s
      """
    Then the result should be, in any order:
      | n       | s         |
      | 1000000 | 500500000 |

  Scenario: A count over ten billion rows runs to its deadline, holding nothing
    Given an empty graph
    And the query memory budget is 16 MiB
    And the query deadline is 1000 ms
    When executing query:
      """
      UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b RETURN count(*) AS n
      """
    Then a TransactionTimedOut should be raised at runtime: *

  Scenario Outline: An aggregate's argument is charged as the aggregate holds it
    Given an empty graph
    And the query memory budget is 16 MiB
    When executing query:
      """
      <query>
      """
    Then a MemoryLimitExceeded should be raised at runtime: *

    Examples:
      | query                                                                                    |
      | UNWIND range(1, 2000) AS i RETURN size(collect(range(1, 100000))) AS n                  |
      | UNWIND range(1, 2000) AS i RETURN size(collect(DISTINCT [i, range(1, 100000)])) AS n    |
      | WITH range(1, 100000) AS l UNWIND range(1, 2000) AS i RETURN size(collect(l)) AS n      |
      | UNWIND range(1, 2000) AS i RETURN i % 3 AS k, collect(range(1, 100000)) AS n            |
      | UNWIND range(1, 1500) AS a UNWIND range(1, 1000) AS b RETURN percentileDisc(b, 0.5) AS n |

  Scenario Outline: Rows that are each costly still stop at the deadline
    Given an empty graph
    And the query memory budget is 64 MiB
    And the query deadline is 1000 ms
    When executing query:
      """
      <query>
      """
    Then a TransactionTimedOut should be raised at runtime: *

    Examples:
      | query                                                                                           |
      | WITH range(1, 300000) AS l UNWIND range(1, 100000) AS i RETURN count(DISTINCT l) AS n          |
      | WITH range(1, 100000) AS l UNWIND range(1, 100000) AS i WITH i, l WHERE -i IN l RETURN count(*) |
